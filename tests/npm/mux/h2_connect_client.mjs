// Opens <streams> HTTP/2 CONNECT streams to 127.0.0.1:<port> with Node's
// own http2 module, sends <size> bytes on each, ends, and checks the echo.
import http2 from 'node:http2';

const [port, streams, size] = process.argv.slice(2).map(Number);
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
};
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 15000);
const fail = (m) => { console.log(`FAIL ${m}`); process.exit(1); };

const session = http2.connect(`http://127.0.0.1:${port}`);
session.on('error', (e) => fail(`session ${e.message}`));
const runs = [];
for (let s = 0; s < streams; s++) {
  runs.push(new Promise((resolve, reject) => {
    const req = session.request({ ':method': 'CONNECT', ':authority': 'localhost' });
    const chunks = [];
    req.on('response', (h) => { if (h[':status'] !== 200) reject(new Error(`status ${h[':status']}`)); });
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const got = Buffer.concat(chunks);
      if (got.equals(pattern(size, s))) resolve(); else reject(new Error(`stream ${s}: got ${got.length} bytes`));
    });
    req.on('error', reject);
    req.end(pattern(size, s));
  }));
}
Promise.all(runs).then(() => {
  clearTimeout(timer);
  console.log('OK');
  session.close();
  process.exit(0);
}, (e) => fail(e.message));
