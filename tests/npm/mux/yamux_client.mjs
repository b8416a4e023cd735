// Opens <streams> yamux streams to 127.0.0.1:<port>, sends <size> bytes of a
// pattern on each, half-closes, and checks that the same bytes come back.
import net from 'node:net';
import { yamux } from '@chainsafe/libp2p-yamux';
import { defaultLogger } from '@libp2p/logger';

const [port, streams, size] = process.argv.slice(2).map(Number);
const pattern = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
};
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 15000);
const fail = (m) => { console.log(`FAIL ${m}`); process.exit(1); };

const sock = net.connect(port, '127.0.0.1');
sock.on('error', (e) => fail(`socket ${e.message}`));
await new Promise((r) => sock.once('connect', r));
const muxer = yamux({ enableKeepAlive: false })({ logger: defaultLogger() }).createStreamMuxer({ direction: 'outbound' });
muxer.sink(sock).catch(() => {});
(async () => {
  for await (const chunk of muxer.source) sock.write(chunk.subarray());
})().catch((e) => fail(`writer ${e}`));

const runs = [];
for (let s = 0; s < streams; s++) {
  runs.push((async () => {
    const st = await muxer.newStream();
    const data = pattern(size, s);
    const send = st.sink((async function* () {
      for (let off = 0; off < data.length; off += 16384) yield data.subarray(off, off + 16384);
    })());
    const chunks = [];
    for await (const c of st.source) chunks.push(Buffer.from(c.subarray()));
    await send;
    const got = Buffer.concat(chunks);
    if (!got.equals(data)) throw new Error(`stream ${s}: got ${got.length} bytes, not the ${size} sent`);
  })());
}
Promise.all(runs).then(() => {
  clearTimeout(timer);
  console.log('OK');
  process.exit(0);
}, (e) => fail(e.message));
