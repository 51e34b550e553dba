// What hostile clients cost vitreo-sim serve: the server's memory under requests that no route reads, its
// answers while a hundred slow clients and never-read event streams and frame waits are held, and how soon
// SIGTERM ends it. Run by `./x bench serve`; fails when a figure misses its target.
//
//   node tests/web/serve_bench.mjs build/release/bin/vitreo-sim
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import zlib from 'node:zlib';
import { startServer } from './serve.mjs';

const sim = process.argv[2];
if (!sim) throw new Error('usage: node serve_bench.mjs PATH/TO/vitreo-sim');

const MiB = 1 << 20;
const targets = { memory: 4 * MiB, answer: 1000, sigterm: 1000 };
let missed = false;

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(text.match(new RegExp(`${name}:\\s+(\\d+) kB`))[1]) * 1024;
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}

// Sends `head`, then `total` bytes made by `chunk()` as fast as the server takes them, until it has taken
// them all or closes; resolves with what it answered.
function flood(port, head, total, chunk) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    let sent = 0;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      socket.destroy();
      resolve(answer);
    };
    socket.on('data', (d) => (answer += d));
    socket.on('error', finish);
    socket.on('close', finish);
    socket.setTimeout(30000, finish);
    const pump = () => {
      while (!done && sent < total) {
        const piece = chunk();
        sent += piece.length;
        if (!socket.write(piece)) return socket.once('drain', pump);
      }
      if (!done) setTimeout(finish, 2000); // everything sent: the answer has had its time
    };
    socket.on('connect', () => {
      socket.write(head);
      pump();
    });
  });
}

function gzipOfZeros(bytes) {
  return new Promise((resolve) => {
    const gzip = zlib.createGzip({ level: 9 });
    const parts = [];
    gzip.on('data', (d) => parts.push(d));
    gzip.on('end', () => resolve(Buffer.concat(parts)));
    const zeros = Buffer.alloc(MiB);
    for (let i = 0; i < bytes / MiB; ++i) gzip.write(zeros);
    gzip.end();
  });
}

function request(port, method, path, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    const head =
      `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n` +
      Object.entries(headers)
        .map(([k, v]) => `${k}: ${v}\r\n`)
        .join('') +
      (body !== undefined ? `Content-Length: ${Buffer.byteLength(body)}\r\n` : '') +
      '\r\n';
    socket.on('connect', () => socket.end(body !== undefined ? Buffer.concat([Buffer.from(head), Buffer.from(body)]) : head));
    socket.on('data', (d) => (answer += d));
    socket.on('close', () => resolve(answer));
    socket.on('error', reject);
    socket.setTimeout(10000, () => socket.destroy());
  });
}

const server = await startServer(sim);
const { port, child } = server;
const pid = child.pid;
const line = (name, value, target, met) => {
  console.log(`${name.padEnd(58)} ${value.padStart(10)}   target ${target}: ${met ? 'met' : 'MISSED'}`);
  if (!met) missed = true;
};

// ---- Memory under requests that no route reads ----
const host = `Host: 127.0.0.1:${port}\r\n`;
const a = Buffer.alloc(MiB, 'a');
const gzip = await gzipOfZeros(1024 * MiB);
const attacks = [
  ['a 300 MiB request line', 'GET /', 300 * MiB, () => a],
  ['a 300 MiB header', `GET /api/state HTTP/1.1\r\n${host}X-Long: `, 300 * MiB, () => a],
  ['a 512 MiB chunked body to a path with no route', `POST /nothing HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n`,
    512 * MiB, () => Buffer.concat([Buffer.from('100000\r\n'), a, Buffer.from('\r\n')])],
  ['a 512 MiB body without a length to a path with no route', `POST /nothing HTTP/1.1\r\n${host}\r\n`, 512 * MiB, () => a],
  [`a ${(gzip.length / MiB).toFixed(1)} MiB gzip body (1 GiB inflated), no route`,
    `POST /nothing HTTP/1.1\r\n${host}Content-Encoding: gzip\r\nContent-Length: ${gzip.length}\r\n\r\n`, gzip.length,
    (() => { let given = false; return () => (given ? Buffer.alloc(0) : ((given = true), gzip)); })()],
  ['the same gzip body to /api/command',
    `POST /api/command HTTP/1.1\r\n${host}Content-Encoding: gzip\r\nContent-Length: ${gzip.length}\r\n\r\n`, gzip.length,
    (() => { let given = false; return () => (given ? Buffer.alloc(0) : ((given = true), gzip)); })()],
];
for (const [name, head, total, chunk] of attacks) {
  const before = status(pid).rss;
  writeFileSync(`/proc/${pid}/clear_refs`, '5'); // the peak starts again from now
  const answer = await flood(port, head, total, chunk);
  const after = status(pid);
  const grew = Math.max(0, after.peak - before);
  line(`${name} (${answer.slice(9, 12) || 'closed'})`, `+${(grew / MiB).toFixed(2)} MiB`, 'at most +4 MiB peak', grew <= targets.memory);
}
{
  // 16 MiB artwork bodies, one after another (the second reuses what the first left): what stays after.
  const before = status(pid).rss;
  let answer;
  for (let i = 0; i < 3; ++i) answer = await request(port, 'POST', '/api/artwork', Buffer.alloc(16 * MiB - 1, 'x'), {});
  await new Promise((r) => setTimeout(r, 500));
  const kept = status(pid).rss - before;
  line(`three 16 MiB uploads, memory kept after their answers (${answer.slice(9, 12)})`, `${(kept / MiB).toFixed(2)} MiB`, 'at most 4 MiB', kept <= targets.memory);
}

// ---- Answers while slow and held clients wait ----
const held = [];
for (let i = 0; i < 100; ++i) {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('error', () => {});
  held.push(socket);
}
const slow = held.slice();
const header = 'GET /api/state HTTP/1.1\r\n';
let byte = 0;
const trickle = setInterval(() => {
  for (const socket of slow) socket.write(header[byte % header.length]);
  ++byte;
}, 1000);
for (let i = 0; i < 80; ++i) {
  const socket = net.connect(port, '127.0.0.1', () =>
    socket.write(`GET ${i < 40 ? '/api/events' : '/api/frame.jpg?after=1000000'} HTTP/1.1\r\n${host}\r\n`));
  socket.on('error', () => {});
  socket.pause(); // never read
  held.push(socket);
}
await new Promise((r) => setTimeout(r, 1500));
let worst = 0;
for (let i = 0; i < 20; ++i) {
  const start = performance.now();
  const answer = i % 2
    ? await request(port, 'GET', '/api/state')
    : await request(port, 'POST', '/api/command', JSON.stringify({ line: 'print still here' }), { 'Content-Type': 'application/json' });
  const took = performance.now() - start;
  if (!answer.startsWith('HTTP/1.1 200')) worst = Infinity;
  worst = Math.max(worst, took);
  await new Promise((r) => setTimeout(r, 100));
}
line('slowest of 20 answers, 100 slow clients and 80 held requests', `${worst.toFixed(1)} ms`, 'at most 1000 ms', worst <= targets.answer);

// ---- SIGTERM with all of them still open ----
const start = performance.now();
const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal || code)));
child.kill('SIGTERM');
const how = await ended;
const took = performance.now() - start;
line(`SIGTERM to exit, every connection open (ended by ${how})`, `${took.toFixed(1)} ms`, 'at most 1000 ms, by the signal',
  took <= targets.sigterm && how === 'SIGTERM');
clearInterval(trickle);
for (const socket of held) socket.destroy();
process.exit(missed ? 1 : 0);
