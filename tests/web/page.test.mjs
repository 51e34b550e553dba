// The live page of vitreo-sim serve in a real browser, checked through what the page shows, and the server's
// refusals of what a page of another site (or a broken client) could send.
//
//   node page.test.mjs VITREO_SIM [SCREENSHOT.png]
//
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startServer, launch, endServer } from './serve.mjs';

const sim = process.argv[2] && path.resolve(process.argv[2]);
const screenshot = process.argv[3];
if (!sim) throw new Error('usage: node page.test.mjs VITREO_SIM [SCREENSHOT.png]');

let failures = 0;
async function check(name, body) {
  const started = Date.now();
  try {
    const note = await body();
    console.log(`${note === 'skipped' ? 'skip' : 'ok  '} ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    ++failures;
    console.log(`FAIL ${name}\n     ${String(error.stack || error).split('\n').join('\n     ')}`);
  }
}

// A raw HTTP request (any Host, any header), answering {status, body}.
function request(port, { method = 'GET', path: where = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: where, headers }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// Bytes that are not HTTP, on a raw connection; resolves with what came back (maybe nothing).
function garbage(port, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(bytes));
    let text = '';
    socket.on('data', (d) => (text += d));
    socket.on('close', () => resolve(text));
    socket.on('error', () => resolve(text));
    socket.setTimeout(5000, () => socket.destroy());
  });
}

const server = await startServer(sim);
const port = server.port;
const host = `127.0.0.1:${port}`;
const serving = async () => assert.equal((await request(port, { path: '/api/state' })).status, 200);

// ---- Safety -------------------------------------------------------------------------------------------------

await check('the server listens on loopback only', () => {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const listening = readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[1] && f[1].endsWith(':' + hex) && f[3] === '0A');
  assert.ok(listening.length > 0, 'no listening socket found');
  for (const f of listening) assert.equal(f[1], '0100007F:' + hex);
});

await check('refusals, each with the server still serving', async () => {
  const command = (line, headers = {}) =>
    request(port, {
      method: 'POST',
      path: '/api/command',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify({ line }),
    });
  const cases = [
    ['a foreign Host (DNS rebinding)', () => request(port, { path: '/api/state', headers: { Host: 'evil.example:' + port } }), 403],
    ['a foreign Origin', () => command('lock', { Origin: 'http://evil.example' }), 403],
    ['an Origin on another port', () => command('lock', { Origin: `http://127.0.0.1:${port + 1}` }), 403],
    ['an oversized command body', () => request(port, { method: 'POST', path: '/api/command', headers: { 'Content-Length': String(2 << 20) }, body: '' }), 413],
    ['an oversized command sent whole', () => command('print ' + 'x'.repeat((1 << 20) + 10)), 413],
    ['oversized artwork', () => request(port, { method: 'POST', path: '/api/artwork', headers: { 'Content-Length': String(17 << 20) }, body: '' }), 413],
    ['render (a host file)', () => command('render /tmp/x.png'), 403],
    ['device', () => command('device /etc'), 403],
    ['store-file', () => command('store-file /etc/passwd'), 403],
    ['install-tweak', () => command('install-tweak /tmp/x.dylib'), 403],
    ['nowplaying FILE', () => command('nowplaying /etc/passwd'), 403],
    ['two lines in one', () => command('lock\nrender x.png'), 400],
    ['an unknown command', () => command('frobnicate'), 400],
    ['a malformed value', () => command('set blurslid nan'), 400],
    ['a body that is not JSON', () => request(port, { method: 'POST', path: '/api/command', body: '{"line": ' }), 400],
    ['JSON without a line', () => request(port, { method: 'POST', path: '/api/command', body: '{"line": 3}' }), 400],
    ['artwork that is not a picture', () => request(port, { method: 'POST', path: '/api/artwork', body: 'not a picture' }), 400],
    ['a page that does not exist', () => request(port, { path: '/etc/passwd' }), 404],
    ['a file name that climbs out', () => request(port, { path: '/api/artwork/..%2F..%2Fetc%2Fpasswd' }), 404],
  ];
  for (const [name, send, status] of cases) {
    const answer = await send();
    assert.equal(answer.status, status, `${name}: ${answer.body}`);
    await serving();
  }
  // The one-line error a scenario gets.
  const unknown = JSON.parse((await command('frobnicate')).body);
  assert.deepEqual(unknown, { ok: false, error: 'unknown command "frobnicate"' });
  for (const bytes of ['\x00\x01\x02garbage\r\n\r\n', 'GET\r\n\r\n', 'POST /api/command HTTP/1.1\r\nContent-Length: -5\r\n\r\n']) {
    const answer = await garbage(port, bytes);
    if (answer) assert.match(answer, /^HTTP\/1\.1 4\d\d/);
    await serving();
  }
});

// ---- The page ----------------------------------------------------------------------------------------------

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, acceptDownloads: true, bypassCSP: true });
// (bypassCSP: Playwright's waiting evaluates strings, which the page's policy forbids.)
const page = await context.newPage();
page.on('pageerror', (error) => {
  ++failures;
  console.log('FAIL the page threw: ' + error.message);
});
await page.goto(server.url);
await page.waitForFunction(() => window.vitreo.painted > 0 && window.vitreo.specifiers);

// What the page shows now.
const shown = {
  text: (selector) => page.locator(selector).innerText(),
  // The canvas's pixels: a digest and the mean brightness.
  pixels: () =>
    page.evaluate(() => {
      const canvas = document.getElementById('screen');
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let sum = 0, hash = 0;
      for (let i = 0; i < data.length; i += 4) {
        sum += data[i] + data[i + 1] + data[i + 2];
        hash = (hash * 31 + data[i] * 7 + data[i + 1] * 3 + data[i + 2]) | 0;
      }
      return { brightness: sum / (data.length / 4) / 3, hash };
    }),
  settled: async () => {
    // The screen has stopped changing: no new frame for half a second.
    let last = -1;
    for (;;) {
      const painted = await page.evaluate(() => window.vitreo.painted);
      if (painted === last) return;
      last = painted;
      await page.waitForTimeout(500);
    }
  },
  state: () => page.evaluate(async () => (await fetch('/api/state')).json()),
};
const clickAndWait = async (selector) => {
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/command'));
  await page.click(selector);
  return (await answer).json();
};
await check('the controls match the specifier list Settings loaded', async () => {
  const { specifiers } = await page.evaluate(async () => (await fetch('/api/specifiers')).json());
  assert.ok(specifiers.length >= 5);
  const controls = await page.$$eval('#controls > *', (elements) =>
    elements.map((e) => ({
      cell: e.dataset.cell,
      key: e.dataset.key || null,
      label: (e.querySelector('span') || e).textContent,
      range: e.querySelector('input[type=range]') && [Number(e.querySelector('input[type=range]').min), Number(e.querySelector('input[type=range]').max)],
      value: e.querySelector('input[type=range]') && Number(e.querySelector('input[type=range]').value),
      checkbox: e.querySelector('input[type=checkbox]') && e.querySelector('input[type=checkbox]').checked,
      options: e.querySelector('select') && [...e.querySelectorAll('option')].map((o) => o.value),
      colour: !!e.querySelector('input[type=color]'),
    })),
  );
  assert.equal(controls.length, specifiers.length);
  specifiers.forEach((s, i) => {
    const c = controls[i];
    assert.equal(c.cell, s.cell, `control ${i}`);
    assert.equal(c.label, s.label, `control ${i}`);
    assert.equal(c.key, s.key, `control ${i}`);
    if (s.cell === 'PSSliderCell') assert.deepEqual([c.range, c.value], [[s.min, s.max], s.value]);
    if (s.cell === 'PSSwitchCell') assert.equal(c.checkbox, s.value);
    if (s.cell === 'PSLinkListCell') assert.deepEqual(c.options, s.validTitles);
    if (s.cell === 'PSEditTextCell') assert.equal(c.colour, s.format === 'hexColor');
  });
  for (const cell of ['PSSliderCell', 'PSSwitchCell', 'PSLinkListCell', 'PSEditTextCell'])
    assert.ok(controls.some((c) => c.cell === cell), cell);
});

await check('moving the slider changes the screen’s pixels (with the pane on the screen)', async () => {
  await clickAndWait('button[data-line=unlock]');
  await shown.settled();
  for (const line of ['open settings', 'tap Vitreo']) assert.equal((await page.evaluate((l) => window.vitreo.run(l), line)).ok, true, line);
  await shown.settled();
  const before = await shown.pixels();
  const slider = page.locator('#controls input[type=range]');
  const moved = page.waitForResponse((r) => r.url().endsWith('/api/command'));
  await slider.fill('0.2');
  assert.equal((await (await moved).json()).ok, true);
  await shown.settled();
  assert.notEqual((await shown.pixels()).hash, before.hash, 'the pane shows the new value');
  const texts = (await shown.state()).texts.map((t) => t.text);
  assert.ok(texts.includes('Opacity') && texts.includes('0.20'), texts.join(', '));
  // Back to the list, home and locked again, as the checks after this one start.
  for (const line of ['back', 'home', 'lock']) assert.equal((await page.evaluate((l) => window.vitreo.run(l), line)).ok, true, line);
  await shown.settled();
});

await check('a light blur plus Apply resprings and lightens the screen', async () => {
  await shown.settled();
  assert.equal(await shown.text('#state-locked'), 'locked');
  const before = await shown.pixels();
  const starts = Number(await shown.text('#state-starts'));
  await page.selectOption('#controls select', 'Light');
  await page.waitForFunction(() => /shows after Apply/.test(document.getElementById('state-darkBlurEnabled').textContent));
  await clickAndWait('#apply');
  await page.waitForFunction((n) => Number(document.getElementById('state-starts').textContent) === n, starts + 1);
  await page.waitForFunction(() => !/after Apply/.test(document.getElementById('state-darkBlurEnabled').textContent));
  await clickAndWait('button[data-line=lock]');
  await shown.settled();
  const after = await shown.pixels();
  assert.ok(after.brightness > before.brightness + 10, `brightness ${before.brightness} → ${after.brightness}`);
});

await check('unlock plays frames of the fade and the dismissal and ends on the home screen', async () => {
  await shown.settled();
  const first = await page.evaluate(() => window.vitreo.painted);
  const frames = page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = new Set();
        const started = performance.now();
        const look = () => {
          seen.add(window.vitreo.painted);
          if (performance.now() - started < 1000) requestAnimationFrame(look);
          else resolve(seen.size);
        };
        look();
      }),
  );
  await clickAndWait('button[data-line=unlock]');
  const distinct = await frames;
  // The frame before, at least two on the way, the home screen.
  assert.ok(distinct >= 3, `only ${distinct} frames painted during the unlock`);
  await shown.settled();
  assert.ok((await page.evaluate(() => window.vitreo.painted)) > first);
  assert.equal(await shown.text('#state-locked'), 'unlocked');
  const texts = (await shown.state()).texts.map((t) => t.text);
  assert.ok(texts.includes('Settings') && !texts.includes('Swipe up to open'), texts.join(', '));
});

await check('open settings shows the pane on the phone', async () => {
  await clickAndWait('button[data-line="open settings"]');
  await shown.settled();
  assert.equal(await shown.text('#state-foreground'), 'Settings');
  // A click on "Vitreo" in the list taps it.
  const state = await shown.state();
  const row = state.texts.find((t) => t.text === 'Vitreo');
  assert.ok(row, 'no "Vitreo" row on the screen');
  const box = await page.locator('#screen').boundingBox();
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/command'));
  await page.mouse.click(box.x + ((row.frame[0] + row.frame[2] / 2) / 375) * box.width, box.y + ((row.frame[1] + row.frame[3] / 2) / 812) * box.height);
  assert.equal((await (await answer).json()).ok, true);
  await shown.settled();
  const texts = (await shown.state()).texts.map((t) => t.text);
  assert.ok(texts.includes('Opacity'), texts.join(', '));
  await clickAndWait('button[data-line=home]');
});

await check('several tabs see the same device', async () => {
  const other = await context.newPage();
  await other.goto(server.url);
  await other.waitForFunction(() => window.vitreo.painted > 0);
  const body = await clickAndWait('button[data-line=lock]');
  await other.waitForFunction((n) => window.vitreo.painted >= n, body.frame);
  await other.waitForFunction(() => document.getElementById('state-locked').textContent === 'locked');
  await other.close();
});

await check('uploaded artwork plays, and a music sample', async () => {
  const picture = execFileSync(sim, ['--help']).length > 0 && path.join(os.tmpdir(), `vitreo-art-${process.pid}.png`);
  // A picture of our own: the screen itself, downloaded as PNG.
  const download = page.waitForEvent('download');
  await page.click('#download');
  await (await download).saveAs(picture);
  assert.deepEqual([...readFileSync(picture).subarray(1, 4)], [0x50, 0x4e, 0x47]);
  await page.setInputFiles('#artwork', picture);
  await page.waitForFunction(() => /the artwork is|artwork/.test(document.getElementById('message').textContent));
  assert.match(await shown.text('#message'), /^the artwork is /);
  rmSync(picture);
  assert.equal((await clickAndWait('button[data-line="nowplaying sample:cool"]')).ok, true);
  await shown.settled();
});

await check('"Save as scenario" gives a file that vitreo-sim run replays to the same dump', async () => {
  await shown.settled();
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vitreo-saved-'));
  try {
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    await page.click('#save');
    await page.waitForFunction(() => window.vitreo.lastSave);
    const saved = await page.evaluate(() => window.vitreo.lastSave);
    await page.waitForFunction(() => /saved:/.test(document.getElementById('message').textContent));
    assert.equal(downloads.length, 1 + saved.artwork.length);
    assert.ok(saved.artwork.length >= 1, 'the uploaded artwork is not saved beside the scenario');
    for (const d of downloads) await d.saveAs(path.join(folder, d.suggestedFilename()));
    const file = path.join(folder, 'vitreo-session.scenario');
    assert.ok(existsSync(file));
    writeFileSync(file, readFileSync(file, 'utf8') + 'dump\n');
    const out = execFileSync(sim, ['run', file, '--out', path.join(folder, 'out')], { cwd: folder }).toString();
    const replayed = JSON.parse(out.trim().split('\n').pop());
    assert.deepEqual(replayed, saved.state);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

if (screenshot) {
  await page.evaluate(() => window.vitreo.run('lock'));
  await shown.settled();
  await page.screenshot({ path: screenshot });
  console.log('screenshot: ' + screenshot);
}

await browser.close();

await check('the server ends on SIGTERM, leaving nothing running', async () => {
  const tasks = `/proc/${server.child.pid}/task`;
  const children = execFileSync('sh', ['-c', `cat ${tasks}/*/children`]).toString().trim().split(/\s+/).filter(Boolean);
  assert.ok(children.length >= 2, 'SpringBoard and Settings run as processes');
  const ended = await endServer(server);
  assert.ok(ended === 'SIGTERM' || ended === 143, `ended with ${ended}`);
  for (const pid of children) assert.ok(!existsSync(`/proc/${pid}/cmdline`) || readFileSync(`/proc/${pid}/stat`, 'utf8').includes(' Z '), `process ${pid} still runs`);
});

if (failures) {
  console.log(`${failures} check(s) failed\n${server.stderr()}`);
  process.exit(1);
}
console.log('all checks passed');
