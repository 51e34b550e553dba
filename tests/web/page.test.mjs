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

let server = await startServer(sim);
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

// Polls `test` in the page until it holds: page.evaluate is not subject to the page's own policy, which
// forbids the evaluated strings of Playwright's own waiting.
async function until(page, test, arg, timeout = 10000) {
  const started = Date.now();
  for (;;) {
    if (await page.evaluate(test, arg)) return;
    if (Date.now() - started > timeout) throw new Error('timed out waiting for ' + test);
    await page.waitForTimeout(50);
  }
}

await check('under its own policy the page loads without an error, and Enter in the colour field sends it', async () => {
  const strict = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await strict.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
  let navigations = 0;
  page.on('framenavigated', (frame) => frame === page.mainFrame() && ++navigations);
  try {
    await page.goto(server.url);
    await until(page, () => window.vitreo.painted > 0 && window.vitreo.specifiers);
    await page.waitForTimeout(500); // the favicon and the first reads
    assert.equal(navigations, 1);
    const field = page.locator('#controls input[type=text]');
    await field.fill('00FF88');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/command'));
    await field.press('Enter');
    assert.deepEqual(JSON.parse((await sent).postData()), { line: 'set blurcolor 00FF88' });
    await until(page, () => document.getElementById('message').textContent.includes('blurcolor'));
    await page.waitForTimeout(300);
    assert.equal(navigations, 1, 'Enter reloaded the page');
    assert.equal(await field.inputValue(), '00FF88');
    assert.deepEqual(problems, []);
  } finally {
    await strict.close();
  }
});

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
    for (const started = Date.now(); Date.now() - started < 20000; ) {
      const painted = await page.evaluate(() => window.vitreo.painted);
      if (painted === last) return;
      last = painted;
      await page.waitForTimeout(500);
    }
    throw new Error('the screen is still changing after 20 s');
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

// ---- Touching the phone with a real pointer ---------------------------------------------------------------------

// A point of the phone's screen (in points) where it is on the page.
const onScreen = async (x, y) => {
  const box = await page.locator('#screen').boundingBox();
  return [box.x + (x / 375) * box.width, box.y + (y / 812) * box.height];
};
// What `action` sent to /api/command, and the answer.
async function sent(action) {
  const request = page.waitForRequest((r) => r.url().endsWith('/api/command'));
  const response = page.waitForResponse((r) => r.url().endsWith('/api/command'));
  await action();
  return { line: JSON.parse((await request).postData()).line, body: await (await response).json() };
}
// A press moved from one point to another in `steps` moves `pause` ms apart, then lifted.
async function pointerDrag([x1, y1], [x2, y2], { steps = 15, pause = 30 } = {}) {
  await page.mouse.move(...(await onScreen(x1, y1)));
  await page.mouse.down();
  for (let i = 1; i <= steps; ++i) {
    await page.mouse.move(...(await onScreen(x1 + ((x2 - x1) * i) / steps, y1 + ((y2 - y1) * i) / steps)));
    await page.waitForTimeout(pause);
  }
  await page.mouse.up();
}
// Every view of the tree in drawing order, with its parent.
function views(tree) {
  const all = [];
  const visit = (view, parent) => {
    all.push({ ...view, parent });
    for (const child of view.subviews || []) visit(child, view);
  };
  for (const root of tree || []) visit(root, null);
  return all;
}
const centre = ([x, y, width, height]) => [Math.round(x + width / 2), Math.round(y + height / 2)];

await check('a drag up the lock screen is a drag line: slow and short it springs back, long it unlocks', async () => {
  await page.evaluate(() => window.vitreo.run('lock'));
  await shown.settled();
  const short = await sent(() => pointerDrag([187, 700], [187, 600]));
  assert.match(short.line, /^drag 187 700 187 600 \d+(\.\d+)?$/);
  assert.ok(Number(short.line.split(' ')[5]) >= 0.3, short.line);
  assert.equal(short.body.ok, true, short.body.error);
  await shown.settled();
  assert.equal(await shown.text('#state-locked'), 'locked');
  const long = await sent(() => pointerDrag([187, 760], [187, 150]));
  assert.match(long.line, /^drag 187 760 187 150 /);
  await page.waitForFunction(() => document.getElementById('state-locked').textContent === 'unlocked');
});

await check('a click taps any view: an icon\'s picture opens Settings, a row opens the pane', async () => {
  await shown.settled();
  const icon = views((await shown.state()).tree).find((v) => v.class === 'UIImageView' && v.parent &&
    (v.parent.subviews || []).some((s) => s.text === 'Settings'));
  assert.ok(icon, 'no Settings icon in the tree');
  const [x, y] = centre(icon.frame);
  const tap = await sent(async () => page.mouse.click(...(await onScreen(x, y))));
  assert.equal(tap.line, `tap ${x} ${y}`);
  assert.equal(tap.body.ok, true, tap.body.error);
  await page.waitForFunction(() => document.getElementById('state-foreground').textContent === 'Settings');
  await shown.settled();
  // Settings comes back on the page it was left at: the root list is one back from the pane.
  if (!(await shown.state()).texts.some((t) => t.text === 'General'))
    assert.equal((await page.evaluate(() => window.vitreo.run('back'))).ok, true);
  const row = (await shown.state()).texts.find((t) => t.text === 'Vitreo' && t.frame[1] > 100);
  assert.ok(row, 'no "Vitreo" row on the screen');
  // Its chevron, at the right end of the row.
  const open = await sent(async () => page.mouse.click(...(await onScreen(355, centre(row.frame)[1]))));
  assert.equal(open.body.ok, true, JSON.stringify(open.body));
  await shown.settled();
  assert.ok((await shown.state()).texts.some((t) => t.text === 'Opacity'));
});

await check('a drag on the pane\'s slider moves its value, and the wheel drags the list', async () => {
  const slider = views((await shown.state()).tree).find((v) => v.class === 'UISlider');
  assert.ok(slider && typeof slider.value === 'number', 'no slider in the tree');
  const [left, , width] = slider.frame;
  const y = centre(slider.frame)[1];
  const moved = await sent(() => pointerDrag([left + slider.value * width, y], [left + 0.25 * width, y], { steps: 8 }));
  assert.match(moved.line, /^drag /);
  assert.equal(moved.body.ok, true, moved.body.error);
  await shown.settled();
  const value = views((await shown.state()).tree).find((v) => v.class === 'UISlider').value;
  assert.ok(Math.abs(value - 0.25) < 0.05, `the slider's value is ${value}`);
  // The page's own control follows the pane's.
  await page.waitForFunction((v) => Math.abs(Number(document.querySelector('#controls input[type=range]').value) - v) < 0.011, value);

  const paints = await page.evaluate(() => window.vitreo.paints);
  await page.mouse.move(...(await onScreen(187, 600)));
  const wheel = await sent(() => page.mouse.wheel(0, 200));
  const [, x1, y1, x2, y2] = wheel.line.split(' ').map(Number);
  assert.ok(wheel.line.startsWith('drag ') && x1 === x2 && y2 < y1 - 100, wheel.line);
  assert.equal(wheel.body.ok, true, wheel.body.error);
  await shown.settled();
  assert.ok((await page.evaluate(() => window.vitreo.paints)) > paints, 'the list did not move');
});

await check('the Tree panel: a row per view, hovering one outlines it on the phone, Alt+click selects the view there', async () => {
  await shown.settled();
  await page.evaluate(() => window.vitreo.run('scroll 0'));
  await shown.settled();
  // The tree the page shows once it has read the state of the still screen.
  const now = JSON.stringify((await shown.state()).tree);
  await page.waitForFunction((tree) => JSON.stringify(window.vitreo.state.tree) === tree, now);
  const all = views(JSON.parse(now));
  assert.equal(await page.locator('#tree li').count(), all.length);
  const expectOutline = async (frame) => {
    const box = await page.locator('#screen').boundingBox(); // (the page may have scrolled)
    const outline = await page.locator('#outline').boundingBox();
    assert.ok(outline, 'no outline on the phone');
    const want = [box.x + (frame[0] / 375) * box.width, box.y + (frame[1] / 812) * box.height, (frame[2] / 375) * box.width, (frame[3] / 812) * box.height];
    [outline.x, outline.y, outline.width, outline.height].forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1.5, `outline ${JSON.stringify(outline)}, the view at ${want}`));
  };
  const slider = all.find((v) => v.class === 'UISlider');
  await page.locator('#tree li', { hasText: /^UISlider/ }).hover();
  await expectOutline(slider.frame);
  await page.mouse.move(0, 0);
  assert.equal(await page.locator('#outline').isHidden(), true, 'the outline stays without a selection');

  const label = all.find((v) => v.text === 'Dark blur');
  await page.keyboard.down('Alt');
  await page.mouse.click(...(await onScreen(...centre(label.frame))));
  await page.keyboard.up('Alt');
  await page.waitForFunction(() => document.querySelector('#properties dd[data-property=text]')?.textContent === 'Dark blur');
  assert.equal(await shown.text('#properties dd[data-property=class]'), 'UILabel');
  assert.match(await shown.text('#tree li.selected'), /^UILabel.*text="Dark blur"/);
  await expectOutline(label.frame);
  // An Alt+click taps nothing: the switch beside the label is as it was.
  const after = views((await shown.state()).tree);
  assert.deepEqual(after.filter((v) => v.class === 'UISwitch').map((v) => v.on), all.filter((v) => v.class === 'UISwitch').map((v) => v.on));
  assert.equal((await page.evaluate(() => window.vitreo.run('home'))).ok, true);
});

await check('the clock moves only after a line: the dismissal plays in full after 1, 2 and 5 idle seconds', async () => {
  for (const idle of [1, 2, 5]) {
    await page.evaluate(() => window.vitreo.run('lock'));
    await shown.settled();
    // Half a second more: a still screen's clock moves once a second, and the click falls between two such
    // moves (not right after one, where even a clock that waits the idle time after the line keeps up).
    await page.waitForTimeout(idle * 1000 + 500);
    await page.evaluate(() => (window.vitreo.trace = []));
    const clicked = await page.evaluate(() => performance.now());
    await clickAndWait('button[data-line=unlock]');
    await shown.settled();
    // The slide takes 0.4 s: about 24 frames at 60 a second, painted over 0.4 s. With the idle time
    // waited after the line, all or most of it was skipped: a few frames over a fraction of that.
    const trace = await page.evaluate(() => window.vitreo.trace.splice(0));
    const span = (trace.at(-1) - trace[0]) / 1000;
    assert.ok(trace.length >= 10 && span >= 0.3,
      `after ${idle} idle seconds the unlock painted ${trace.length} frames over ${span.toFixed(3)} s, ` +
      `the first ${Math.round(trace[0] - clicked)} ms after the click`);
    assert.equal(await shown.text('#state-locked'), 'unlocked');
  }
});

await check('keys lock, unlock and go home, but not while a control has the keyboard', async () => {
  await page.evaluate(() => window.vitreo.run('lock'));
  await page.locator('h1').click();
  const keyed = async (key, selector, text) => {
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/command'));
    await page.keyboard.press(key);
    const body = await (await answer).json();
    assert.equal(body.ok, true, `${key}: ${body.error}`);
    await page.waitForFunction(([s, t]) => document.querySelector(s).textContent === t, [selector, text]);
  };
  await keyed('u', '#state-locked', 'unlocked');
  await page.evaluate(() => window.vitreo.run('open settings'));
  await page.waitForFunction(() => document.getElementById('state-foreground').textContent === 'Settings');
  await keyed('h', '#state-foreground', 'SpringBoard');
  await keyed('l', '#state-locked', 'locked');
  let sent = 0;
  const count = (r) => r.url().endsWith('/api/command') && ++sent;
  page.on('request', count);
  await page.locator('#controls input[type=range]').focus();
  await page.keyboard.press('u');
  await page.waitForTimeout(300);
  page.off('request', count);
  assert.equal(sent, 0, 'a key typed into a control ran a line');
});

await check('the state panel shows the colour the lock screen is tinted with', async () => {
  for (const line of ['set customenabled true', 'set blurcolor 00FF88', 'apply', 'lock'])
    assert.equal((await page.evaluate((l) => window.vitreo.run(l), line)).error, undefined, line);
  // The text and its swatch, read together (the panel is drawn again with each read of the state).
  const shownColour = () =>
    page.evaluate(() => {
      const entry = document.getElementById('state-colour');
      const swatch = entry && entry.querySelector('.swatch');
      return entry && [entry.textContent, swatch && getComputedStyle(swatch).backgroundColor];
    });
  await page.waitForFunction(() => /^#00FF88 on the lock screen/.test(document.getElementById('state-colour').textContent));
  const [text, swatch] = await shownColour();
  assert.match(text, /^#00FF88 on the lock screen/);
  assert.equal(swatch, 'rgb(0, 255, 136)');
  for (const line of ['set customenabled false', 'apply', 'lock'])
    assert.equal((await page.evaluate((l) => window.vitreo.run(l), line)).error, undefined, line);
  await page.waitForFunction(() => /^no tint/.test(document.getElementById('state-colour').textContent));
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

await check('the saved session waits to the millisecond and keeps a run of one slider as its last value', async () => {
  const slider = page.locator('#controls input[type=range]');
  for (const value of ['0.3', '0.5', '0.7']) {
    const moved = page.waitForResponse((r) => r.url().endsWith('/api/command'));
    await slider.fill(value);
    await moved;
    await page.waitForTimeout(150);
  }
  const { scenario } = await page.evaluate(async () => (await fetch('/api/scenario')).json());
  const lines = scenario.split('\n').filter((l) => l && !l.startsWith('#'));
  for (const wait of lines.filter((l) => l.startsWith('wait'))) assert.match(wait, /^wait \d+(\.\d{1,3})?$/);
  const done = lines.filter((l) => !l.startsWith('wait'));
  assert.equal(done.at(-1), 'set blurslid 0.7', done.slice(-4).join(' | '));
  assert.ok(!done.at(-2).startsWith('set blurslid'), done.slice(-4).join(' | '));
});

await check('"Snapshot" adds a check of the screen now; "Save as scenario" downloads an archive that vitreo-sim test passes and run replays to the same dump', async () => {
  await shown.settled();
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vitreo-saved-'));
  try {
    const snapshot = page.waitForResponse((r) => r.url().endsWith('/api/snapshot'));
    await page.click('#snapshot');
    const taken = await (await snapshot).json();
    assert.equal(taken.ok, true, taken.error);
    await page.waitForFunction((line) => document.getElementById('message').textContent === 'added: ' + line, taken.line);
    assert.match(taken.line, /^expect-screen snapshot-\d+\.png$/);
    const reference = taken.line.split(' ')[1];
    const download = page.waitForEvent('download');
    await page.click('#save');
    const archive = path.join(folder, (await download).suggestedFilename());
    await (await download).saveAs(archive);
    assert.equal(path.basename(archive), 'vitreo-session.tar.gz');
    await page.waitForFunction(() => /saved:/.test(document.getElementById('message').textContent));
    execFileSync('tar', ['-xzf', archive, '-C', folder]);
    const unpacked = path.join(folder, 'vitreo-session');
    const members = execFileSync('tar', ['-tzf', archive]).toString().trim().split('\n').sort();
    assert.ok(members.includes('vitreo-session/session.scenario'), members.join(', '));
    assert.ok(members.some((m) => /^vitreo-session\/artwork-\d+\.png$/.test(m)), 'the uploaded artwork is not in the archive');
    assert.ok(members.includes('vitreo-session/' + reference), members.join(', '));
    // The runner on the folder as it is unpacked: the snapshot holds on a device of its own.
    const tested = execFileSync(sim, ['test', unpacked], { cwd: folder }).toString();
    assert.match(tested, /1 passed, 0 failed/, tested);
    // The record and the state together, as the server holds them now.
    const saved = await page.evaluate(async () => (await fetch('/api/scenario')).json());
    const file = path.join(unpacked, 'replay.scenario');
    writeFileSync(file, saved.scenario + 'dump\n');
    const out = execFileSync(sim, ['run', file, '--out', path.join(folder, 'out')], { cwd: folder }).toString();
    const replayed = JSON.parse(out.trim().split('\n').pop());
    assert.deepEqual(replayed, saved.state);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

await check('below 900 px wide the controls go under the phone, and nothing is off the screen', async () => {
  const narrow = await context.newPage();
  try {
    await narrow.setViewportSize({ width: 420, height: 900 });
    await narrow.goto(server.url);
    await narrow.waitForFunction(() => window.vitreo.painted > 0 && window.vitreo.specifiers);
    const phone = await narrow.locator('#phone').boundingBox();
    const controls = await narrow.locator('#controls').boundingBox();
    assert.ok(phone.x >= 0 && phone.x + phone.width <= 420, JSON.stringify(phone));
    assert.ok(controls.y >= phone.y + phone.height, `controls at ${controls.y}, the phone ends at ${phone.y + phone.height}`);
    assert.ok(controls.x >= 0 && controls.x + controls.width <= 420, JSON.stringify(controls));
    assert.ok((await narrow.evaluate(() => document.scrollingElement.scrollWidth)) <= 420, 'the page scrolls sideways');
    await narrow.screenshot({ path: path.join(os.tmpdir(), 'vitreo-page-420.png'), fullPage: true });
  } finally {
    await narrow.close();
  }
});

if (screenshot) {
  await page.evaluate(() => window.vitreo.run('lock'));
  await shown.settled();
  await page.screenshot({ path: screenshot });
  console.log('screenshot: ' + screenshot);
}

await check('after the server starts again the page shows the new device', async () => {
  await page.evaluate(() => window.vitreo.run('unlock'));
  await shown.settled();
  const before = { session: await page.evaluate(() => window.vitreo.session), pixels: await shown.pixels() };
  await endServer(server);
  server = await startServer(sim, [], [], port);
  await page.waitForFunction((old) => window.vitreo.session && window.vitreo.session !== old, before.session, { timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('state-locked').textContent === 'locked');
  await shown.settled();
  assert.notEqual((await shown.pixels()).hash, before.pixels.hash, 'the old device\'s frame stays');
  assert.equal((await shown.state()).locked, true);
});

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
