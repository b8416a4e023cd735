// One smux (version 2) stream to 127.0.0.1:<port>: sends <size> bytes in
// 4 KiB pieces, each after the previous came back, so the peer's window
// updates are needed to get past its first window.
import net from 'node:net';
import { Duplex } from 'node:stream';
import { Opaque, Writable } from '@hazae41/binary';
import { SmuxDuplex } from '@hazae41/smux';

const [port, size] = process.argv.slice(2).map(Number);
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 15000);
const fail = (m) => { console.log(`FAIL ${m}`); process.exit(1); };

const sock = net.connect(port, '127.0.0.1');
sock.on('error', (e) => fail(`socket ${e.message}`));
await new Promise((r) => sock.once('connect', r));
const raw = Duplex.toWeb(sock);
const smux = new SmuxDuplex();

// Wire side: segments out as bytes, bytes in as opaque chunks.
smux.inner.readable
  .pipeThrough(new TransformStream({ transform(w, c) { c.enqueue(Writable.writeToBytesOrThrow(w)); } }))
  .pipeTo(raw.writable).catch(() => {});
raw.readable
  .pipeThrough(new TransformStream({ transform(b, c) { c.enqueue(new Opaque(new Uint8Array(b))); } }))
  .pipeTo(smux.inner.writable).catch((e) => fail(`reader ${e}`));

const writer = smux.outer.writable.getWriter();
const reader = smux.outer.readable.getReader();
const piece = 4096;
let sent = 0;
while (sent < size) {
  const n = Math.min(piece, size - sent);
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = ((sent + i) * 7 + 1) & 0xff;
  await writer.write(new Opaque(b));
  let got = 0;
  while (got < n) {
    const { value, done } = await reader.read();
    if (done) fail(`stream ended after ${sent + got} bytes`);
    // Chunks come as opaque wrappers or as plain byte arrays.
    const bytes = value instanceof Uint8Array ? value : value.bytes;
    for (let i = 0; i < bytes.length; i++) {
      if (bytes[i] !== (((sent + got + i) * 7 + 1) & 0xff)) fail(`byte ${sent + got + i} differs`);
    }
    got += bytes.length;
  }
  sent += n;
}
clearTimeout(timer);
console.log(`OK ${sent}`);
process.exit(0);
