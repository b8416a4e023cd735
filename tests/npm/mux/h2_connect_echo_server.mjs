// A cleartext HTTP/2 server that answers every CONNECT with 200 and echoes
// the stream; prints "LISTEN <port>". Node's own http2 module, no packages.
import http2 from 'node:http2';

const srv = http2.createServer();
srv.on('stream', (stream, headers) => {
  if (headers[':method'] !== 'CONNECT') {
    stream.respond({ ':status': 405 });
    stream.end();
    return;
  }
  stream.respond({ ':status': 200 });
  stream.on('error', () => {});
  stream.pipe(stream);
});
srv.on('sessionError', () => {});
srv.listen(0, '127.0.0.1', () => console.log(`LISTEN ${srv.address().port}`));
