// A yamux server that echoes every stream; prints "LISTEN <port>".
import net from 'node:net';
import { yamux } from '@chainsafe/libp2p-yamux';
import { defaultLogger } from '@libp2p/logger';

const factory = yamux({ enableKeepAlive: false })({ logger: defaultLogger() });

const srv = net.createServer((sock) => {
  const muxer = factory.createStreamMuxer({
    direction: 'inbound',
    onIncomingStream: (stream) => {
      // Echo until the peer half-closes, then end our side.
      stream.sink(stream.source).catch(() => {});
    },
  });
  sock.on('error', () => {});
  muxer.sink(sock).catch(() => {});
  (async () => {
    for await (const chunk of muxer.source) sock.write(chunk.subarray());
  })().catch(() => sock.destroy());
});
srv.listen(0, '127.0.0.1', () => console.log(`LISTEN ${srv.address().port}`));
