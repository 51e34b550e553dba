// The live page of vitreo-sim serve: the phone's screen, the pane's controls, the device's state and the view
// tree of the app in front. Everything it does is a scenario line sent to /api/command (or a picture sent to
// /api/artwork, a snapshot taken by /api/snapshot), so the session saves as a scenario.
'use strict';

const POINTS = { width: 375, height: 812 };
const canvas = document.getElementById('screen');
const context = canvas.getContext('2d');
const message = document.getElementById('message');

// What tests and the benchmark read: the last frame painted, when, and how many frames were painted (with
// the time of each while `trace` is an array); each control's latency from its input event to the frame that shows the change; the view selected in the tree.
// `session` is the id of the device the frames come from: a server started again is another one.
const vitreo = (window.vitreo = { session: '', painted: 0, paints: 0, paintedAt: 0, latencies: [], state: null, selected: null });

// ---- Frames ------------------------------------------------------------------------------------------------

const waiters = [];
const recentPaints = []; // [frame, time] of the last frames painted, oldest first

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A server started again has a new device: its frames are numbered afresh, and its pane and state are read
// again (whatever waited for a frame of the old one has nothing more to wait for).
function newSession(id) {
  vitreo.session = id;
  vitreo.painted = 0;
  recentPaints.length = 0;
  for (const waiter of waiters.splice(0)) waiter.resolve(performance.now());
  specifiers = [];
  refreshState().then(refreshValues);
}

// The screen comes over the page's event stream: each "frame" event holds the picture of what changed since
// the frame the stream sent before (the whole frame first, and from a server started again), put on the
// canvas in the order they come. A small part is its RGBA rows, put as they are with nothing to decode; a
// large one is JPEG, decoded off the main thread. What has been drawn counts as painted at the next
// animation frame (one callback waiting at a time, so a hidden tab keeps nothing piling up).
let drawing = Promise.resolve();
let drawn = 0; // the frame drawn last, painted at the next animation frame
let paintAsked = false;

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

async function draw(frame) {
  if (frame.session !== vitreo.session) newSession(frame.session);
  const [x, y, partWidth, partHeight] = frame.rect;
  const [width, height] = frame.size;
  const bytes = bytesOf(frame.bytes);
  const encoded = frame.type.startsWith('image/');
  const picture = encoded
    ? await createImageBitmap(new Blob([bytes], { type: frame.type }))
    : new ImageData(new Uint8ClampedArray(bytes.buffer), partWidth, partHeight);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  if (encoded) {
    context.drawImage(picture, x, y);
    picture.close();
  } else {
    context.putImageData(picture, x, y);
  }
  drawn = frame.frame;
  if (paintAsked) return;
  paintAsked = true;
  requestAnimationFrame(() => {
    paintAsked = false;
    vitreo.painted = drawn;
    vitreo.paintedAt = performance.now();
    ++vitreo.paints;
    vitreo.trace?.push(vitreo.paintedAt);
    recentPaints.push([vitreo.painted, vitreo.paintedAt]);
    if (recentPaints.length > 64) recentPaints.shift();
    for (let i = waiters.length - 1; i >= 0; --i)
      if (waiters[i].frame <= vitreo.painted) waiters.splice(i, 1)[0].resolve(vitreo.paintedAt);
  });
}

// Resolves once frame `frame` (or a later one) is on the page, with the time it was painted (often before the
// answer of the line that names the frame has come).
vitreo.waitPainted = (frame) => {
  const painted = frame <= vitreo.painted && recentPaints.find(([number]) => number >= frame);
  if (painted) return Promise.resolve(painted[1]);
  if (frame <= vitreo.painted) return Promise.resolve(vitreo.paintedAt);
  return new Promise((resolve) => waiters.push({ frame, resolve }));
};

// ---- Commands -----------------------------------------------------------------------------------------------

function say(text, fine) {
  message.textContent = text;
  message.className = fine ? 'fine' : '';
}

async function run(line) {
  const response = await fetch('/api/command', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ line }),
  });
  const body = await response.json();
  if (body.ok) {
    say(body.output.length ? body.output.join('\n') : line, true);
  } else {
    say(body.error);
  }
  return body;
}
vitreo.run = run;

// A control that changes quickly (the slider) sends its latest value once the line before has been answered.
const sending = new Map();
function sendLatest(key, line, startedAt) {
  const slot = sending.get(key);
  if (slot) {
    slot.next = { line, startedAt };
    return;
  }
  const mine = { next: null };
  sending.set(key, mine);
  (async () => {
    let job = { line, startedAt };
    while (job) {
      const body = await run(job.line);
      if (body.ok) {
        const started = job.startedAt;
        vitreo.waitPainted(body.frame).then((at) => vitreo.latencies.push(at - started));
      }
      job = mine.next;
      mine.next = null;
    }
    sending.delete(key);
    refreshSoon();
  })();
}

// ---- The pane's controls, from the specifiers Settings loaded -------------------------------------------------

const controls = document.getElementById('controls');
// Enter in a field sends its value (its change event) and the page stays.
controls.addEventListener('submit', (event) => event.preventDefault());
let specifiers = [];
let waiting = []; // keys set since SpringBoard last started

function hexOf(text) {
  return /^#?[0-9a-fA-F]{6}$/.test(text || '') ? text.replace('#', '').toUpperCase() : null;
}

function row(label) {
  const element = document.createElement('label');
  element.className = 'row';
  const name = document.createElement('span');
  name.textContent = label;
  element.append(name);
  return element;
}

function buildControls(list) {
  controls.textContent = '';
  for (const s of list) {
    let element = null;
    if (s.cell === 'PSGroupCell') {
      element = document.createElement('h3');
      element.textContent = s.label;
    } else if (s.cell === 'PSSwitchCell') {
      element = row(s.label);
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.setAttribute('role', 'switch');
      input.addEventListener('change', () => sendLatest(s.key + '/switch', `set ${s.key} ${input.checked}`, performance.now()));
      element.append(input);
    } else if (s.cell === 'PSSliderCell') {
      element = row(s.label);
      const input = document.createElement('input');
      input.type = 'range';
      input.min = s.min;
      input.max = s.max;
      input.step = (s.max - s.min) / 100;
      const shown = document.createElement('output');
      input.addEventListener('input', (event) => {
        shown.textContent = Number(input.value).toFixed(2);
        sendLatest(s.key + '/slider', `set ${s.key} ${input.value}`, event.timeStamp);
      });
      element.append(input, shown);
    } else if (s.cell === 'PSEditTextCell') {
      element = row(s.label);
      const input = document.createElement('input');
      input.type = 'text';
      input.spellcheck = false;
      element.append(input);
      const send = (text) => sendLatest(s.key + '/text', `set ${s.key} ${text}`, performance.now());
      input.addEventListener('change', () => send(input.value));
      if (s.format === 'hexColor') {
        const picker = document.createElement('input');
        picker.type = 'color';
        picker.addEventListener('input', () => {
          input.value = picker.value.slice(1).toUpperCase();
          send(input.value);
        });
        element.append(picker);
      }
    } else if (s.cell === 'PSLinkListCell') {
      element = row(s.label);
      const select = document.createElement('select');
      for (const title of s.validTitles || []) select.append(new Option(title, title));
      select.addEventListener('change', () => sendLatest(s.key + '/list', `set ${s.key} ${select.value}`, performance.now()));
      element.append(select);
    } else if (s.cell === 'PSButtonCell') {
      element = document.createElement('button');
      element.type = 'button';
      element.textContent = s.label;
      element.addEventListener('click', () => run(`tap ${s.label}`));
    } else {
      element = row(s.label);
    }
    element.dataset.cell = s.cell || '';
    if (s.key) element.dataset.key = s.key;
    controls.append(element);
  }
  showValues(list);
}

// Shows the values the cells hold (the switch and the list of one key move together), leaving alone the
// control the user is changing now.
function showValues(list) {
  const elements = controls.children;
  list.forEach((s, i) => {
    const element = elements[i];
    if (!element || s.value === null || s.value === undefined || sending.has(s.key + '/slider')) return;
    const input = element.querySelector('input, select');
    if (!input || input === document.activeElement && input.type !== 'checkbox' && input.tagName !== 'SELECT') return;
    if (s.cell === 'PSSwitchCell') input.checked = !!s.value;
    else if (s.cell === 'PSSliderCell') {
      input.value = s.value;
      element.querySelector('output').textContent = Number(s.value).toFixed(2);
    } else if (s.cell === 'PSEditTextCell') {
      input.value = s.value;
      const picker = element.querySelector('input[type=color]');
      if (picker && hexOf(s.value)) picker.value = '#' + hexOf(s.value).toLowerCase();
    } else if (s.cell === 'PSLinkListCell') {
      const at = (s.validValues || []).findIndex((v) => v === s.value);
      if (at >= 0) input.value = s.validTitles[at];
    }
  });
}

async function refreshValues() {
  const response = await fetch('/api/specifiers', { cache: 'no-store' });
  if (!response.ok) return;
  const body = await response.json();
  const shape = (list) => JSON.stringify(list.map((s) => [s.cell, s.label, s.key]));
  if (shape(body.specifiers) !== shape(specifiers)) buildControls(body.specifiers);
  else showValues(body.specifiers);
  specifiers = body.specifiers;
  waiting = body.waitingForApply || [];
  vitreo.specifiers = specifiers;
  showState();
}

// ---- The state, in words ----------------------------------------------------------------------------------

// The pane's keys under the names SpringBoard's settings have, where the two differ by more than case.
const SETTING_OF_KEY = { blurslid: 'blurAlpha', customenabled: 'customColorEnabled' };

function settingOf(key, settings) {
  if (SETTING_OF_KEY[key]) return SETTING_OF_KEY[key];
  return Object.keys(settings).find((name) => name.toLowerCase() === key.toLowerCase());
}

function showState() {
  const state = vitreo.state;
  const list = document.getElementById('state');
  if (!state) return;
  const entries = [];
  const add = (name, text, id, pending, swatch) => entries.push({ name, text, id, pending, swatch });
  add('Lock screen', state.locked === true ? 'locked' : state.locked === false ? 'unlocked' : 'not known', 'state-locked');
  add('In front', state.foreground === 'settings' ? 'Settings' : 'SpringBoard', 'state-foreground');
  add('Clock', state.clock || '', 'state-clock');
  add('SpringBoard starts', String(state.springboardStarts), 'state-starts');
  const labels = waiting.map((key) => (specifiers.find((s) => s.key === key) || { label: key }).label);
  add('Waiting for Apply', labels.length ? labels.join(', ') : 'nothing', 'state-waiting', labels.length > 0);
  entries.push({ heading: 'Settings as SpringBoard holds them' });
  const settings = state.settings || {};
  const seen = new Set();
  for (const s of specifiers) {
    if (!s.key || seen.has(s.key)) continue;
    seen.add(s.key);
    const pending = waiting.includes(s.key);
    const after = pending ? ' (set; shows after Apply)' : '';
    if (s.format === 'hexColor') {
      // The colour is read as the lock screen appears: what it shows is the tint of the tweak's overlay.
      const overlay = ((state.lockscreen && state.lockscreen.views) || []).find((v) => v.role === 'overlay');
      const tint = overlay && overlay.background;
      const stored = hexOf(s.value);
      const text = (tint ? tint.slice(0, 7) + ' on the lock screen' : 'no tint on the lock screen') +
        (stored ? ` (the pane holds #${stored})` : '');
      add(s.label, text + after, 'state-colour', pending, tint || (stored && '#' + stored));
      continue;
    }
    const name = settingOf(s.key, settings);
    if (!name) continue;
    const held = settings[name];
    const text = typeof held === 'boolean' ? (held ? 'on' : 'off') : String(held);
    add(s.label, text + after, 'state-' + name, pending);
  }

  list.textContent = '';
  for (const e of entries) {
    if (e.heading) {
      const dt = document.createElement('dt');
      dt.className = 'heading';
      dt.textContent = e.heading;
      list.append(dt);
      continue;
    }
    const dt = document.createElement('dt');
    dt.textContent = e.name;
    const dd = document.createElement('dd');
    dd.textContent = e.text;
    if (e.swatch) {
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = e.swatch;
      dd.prepend(swatch);
    }
    dd.id = e.id;
    if (e.pending) dd.className = 'pending';
    list.append(dt, dd);
  }
}

async function refreshState() {
  const response = await fetch('/api/state', { cache: 'no-store' });
  if (!response.ok) return;
  vitreo.state = await response.json();
  showState();
  showTree(vitreo.state.tree);
}

// ---- Touching the screen ----------------------------------------------------------------------------------------

// A click is a tap where it lands, a press that moves is a drag from where it went down to where it came up
// over the time it took (one `drag` line: the device plays it on its own clock), and the wheel drags the app
// in front by the distance it turned. Alt+click picks the view there in the tree instead.
const TAP_SLOP = 6; // points a press may wander and still be a tap
const phone = document.getElementById('phone');

function pointsAt(event) {
  const box = canvas.getBoundingClientRect();
  const clamp = (value, most) => Math.min(most, Math.max(0, Math.round(value)));
  return {
    x: clamp(((event.clientX - box.left) / box.width) * POINTS.width, POINTS.width),
    y: clamp(((event.clientY - box.top) / box.height) * POINTS.height, POINTS.height),
  };
}

let press = null;
canvas.addEventListener('pointerdown', (event) => {
  if (event.button !== 0) return;
  event.preventDefault();
  const at = pointsAt(event);
  if (event.altKey) {
    pickViewAt(at);
    return;
  }
  press = { id: event.pointerId, from: at, to: at, startedAt: event.timeStamp };
  canvas.setPointerCapture(event.pointerId);
});
canvas.addEventListener('pointermove', (event) => {
  if (press && event.pointerId === press.id) press.to = pointsAt(event);
});
canvas.addEventListener('pointercancel', () => (press = null));
canvas.addEventListener('pointerup', (event) => {
  if (!press || event.pointerId !== press.id) return;
  const { from, startedAt } = press;
  const to = pointsAt(event);
  press = null;
  const seconds = Math.max(0.05, Math.min(10, (event.timeStamp - startedAt) / 1000));
  if (Math.hypot(to.x - from.x, to.y - from.y) <= TAP_SLOP) run(`tap ${from.x} ${from.y}`);
  else run(`drag ${from.x} ${from.y} ${to.x} ${to.y} ${seconds.toFixed(2)}`);
});

// The wheel's turns are gathered while a drag is on its way and sent as the next one, so a quick spin is a
// few drags, not one per event. Each is longer than the distance a finger may wander in a tap (or it would
// tap the row under it) and slower than a flick (a turn of the wheel over the lock screen does not unlock it).
const wheel = { at: null, dy: 0, busy: false };
canvas.addEventListener(
  'wheel',
  (event) => {
    event.preventDefault();
    const box = canvas.getBoundingClientRect();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? box.height : 1;
    wheel.at = pointsAt(event);
    wheel.dy += (event.deltaY * unit * POINTS.height) / box.height;
    if (!wheel.busy) sendWheel();
  },
  { passive: false },
);
const WHEEL_LEAST = 12, WHEEL_SPEED = 500; // points, points a second
async function sendWheel() {
  wheel.busy = true;
  try {
    while (Math.abs(wheel.dy) >= WHEEL_LEAST) {
      const { x, y } = wheel.at;
      // The content moves with the wheel: turned down, the finger drags up. Kept on the screen.
      const to = Math.min(POINTS.height, Math.max(0, Math.round(y - wheel.dy)));
      wheel.dy = 0;
      if (Math.abs(to - y) < WHEEL_LEAST) break;
      const seconds = Math.max(0.1, Math.abs(to - y) / WHEEL_SPEED);
      await run(`drag ${x} ${y} ${x} ${to} ${seconds.toFixed(2)}`);
    }
  } finally {
    wheel.busy = false;
  }
}

// ---- Keys ----------------------------------------------------------------------------------------------------

// The buttons that name a key (data-key) are pressed by it, unless a field has the keyboard.
document.addEventListener('keydown', (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey || event.repeat) return;
  if (event.target.closest && event.target.closest('input, select, textarea')) return;
  const button = document.querySelector(`button[data-key="${CSS.escape(event.key.toLowerCase())}"]`);
  if (!button) return;
  event.preventDefault();
  button.click();
});

// ---- Buttons, artwork, snapshots, saving --------------------------------------------------------------------------

for (const button of document.querySelectorAll('button[data-line]'))
  button.addEventListener('click', () => run(button.dataset.line));

document.getElementById('artwork').addEventListener('change', async (event) => {
  const file = event.target.files[0];
  if (!file) return;
  const response = await fetch('/api/artwork', {
    method: 'POST',
    headers: { 'Content-Type': file.type || 'application/octet-stream' },
    body: file,
  });
  const body = await response.json();
  if (body.ok) say('the artwork is ' + file.name, true);
  else say(body.error);
  event.target.value = '';
});

function download(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

document.getElementById('snapshot').addEventListener('click', async () => {
  const response = await fetch('/api/snapshot', { method: 'POST' });
  const body = await response.json();
  if (body.ok) say(`added: ${body.line}`, true);
  else say(body.error);
});

document.getElementById('save').addEventListener('click', async () => {
  const response = await fetch('/api/session.tar.gz', { cache: 'no-store' });
  if (!response.ok) {
    say((await response.json()).error);
    return;
  }
  download(await response.blob(), 'vitreo-session.tar.gz');
  say('saved: vitreo-session.tar.gz (unpack it and run: vitreo-sim test vitreo-session)', true);
});

// ---- The view tree ------------------------------------------------------------------------------------------

// The views of the app in front as `dump` gives them (windows and their subviews, back to front), one row
// each; hovering a row outlines its view on the phone, a click (or Alt+click on the phone) selects it.
const treeList = document.getElementById('tree');
const outline = document.getElementById('outline');
const properties = document.getElementById('properties');
let treeRows = []; // {view, path, element} in drawing order
let hovered = null;

// A view's identity across reads of the tree: its place (indices of the subviews down to it) and class.
const pathOf = (indices, view) => indices.join('.') + ':' + view.class;

// A row's words after the class, as `dump tree` prints them: the frame, what differs from a plain view, what
// the layer shows.
function describe(view) {
  const words = ['(' + (view.frame || []).map((n) => Math.round(n * 10) / 10).join(', ') + ')'];
  if (view.level !== undefined) words.push('level=' + view.level);
  if (view.z) words.push('z=' + view.z);
  if (view.alpha !== 1) words.push('alpha=' + view.alpha);
  if (view.hidden) words.push('hidden');
  if (view.interaction === false) words.push('no touches');
  if (view.background) words.push('background=' + view.background);
  if (typeof view.text === 'string') words.push('text=' + JSON.stringify(view.text));
  if (view.image) words.push('image=' + view.image.join('×'));
  if (view.blur) words.push('blur=' + (view.blur === 2 ? 'dark' : view.blur === 1 ? 'light' : view.blur));
  return words.join(' ');
}

function showOutline(view) {
  if (!view || !view.frame) {
    outline.hidden = true;
    return;
  }
  const [x, y, width, height] = view.frame;
  outline.style.left = (x / POINTS.width) * 100 + '%';
  outline.style.top = (y / POINTS.height) * 100 + '%';
  outline.style.width = (width / POINTS.width) * 100 + '%';
  outline.style.height = (height / POINTS.height) * 100 + '%';
  outline.hidden = false;
}

function outlined() {
  return hovered || (vitreo.selected && treeRows.find((r) => r.path === vitreo.selected));
}

function showProperties() {
  const row = vitreo.selected && treeRows.find((r) => r.path === vitreo.selected);
  properties.textContent = '';
  for (const r of treeRows) r.element.classList.toggle('selected', r === row);
  if (!row) {
    const dt = document.createElement('dt');
    dt.className = 'quiet';
    dt.textContent = vitreo.selected ? 'the view is gone' : 'none';
    properties.append(dt);
    return;
  }
  for (const [name, value] of Object.entries(row.view)) {
    if (name === 'subviews') continue;
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent =
      typeof value === 'string' ? value : Array.isArray(value) ? `[${value.join(', ')}]` : JSON.stringify(value);
    dd.dataset.property = name;
    properties.append(dt, dd);
  }
}

function select(path) {
  vitreo.selected = path;
  showProperties();
  const row = treeRows.find((r) => r.path === path);
  if (row) row.element.scrollIntoView({ block: 'nearest' });
  showOutline(outlined() && outlined().view);
}

function showTree(tree) {
  document.getElementById('tree-front').textContent = vitreo.state.foreground === 'settings' ? 'Settings' : 'SpringBoard';
  const rows = [];
  const visit = (view, indices, depth, faint) => {
    const quiet = faint || view.hidden || view.alpha < 0.01;
    rows.push({ view, path: pathOf(indices, view), depth, faint: quiet });
    (view.subviews || []).forEach((child, i) => visit(child, [...indices, i], depth + 1, quiet));
  };
  (tree || []).forEach((root, i) => visit(root, [i], 0, false));
  const shape = (list) => list.map((r) => r.path).join('|');
  if (shape(rows) !== shape(treeRows)) {
    treeList.textContent = '';
    for (const r of rows) {
      const li = document.createElement('li');
      li.setAttribute('role', 'treeitem');
      li.style.setProperty('--depth', r.depth);
      li.addEventListener('mouseenter', () => {
        hovered = treeRows.find((t) => t.element === li);
        showOutline(hovered && hovered.view);
      });
      li.addEventListener('mouseleave', () => {
        hovered = null;
        showOutline(outlined() && outlined().view);
      });
      li.addEventListener('click', () => select(treeRows.find((t) => t.element === li).path));
      r.element = li;
      treeList.append(li);
    }
  } else {
    rows.forEach((r, i) => (r.element = treeRows[i].element));
  }
  for (const r of rows) {
    r.element.textContent = r.view.class + ' ';
    const what = document.createElement('span');
    what.className = 'what';
    what.textContent = describe(r.view);
    r.element.append(what);
    r.element.classList.toggle('faint', r.faint);
    r.element.dataset.path = r.path;
  }
  treeRows = rows;
  if (hovered) hovered = rows.find((r) => r.path === hovered.path) || null;
  showProperties();
  showOutline(outlined() && outlined().view);
}

// What a developer pointing at the screen means, whether or not it takes touches: the front-most view under
// the point that draws something there (text, a picture, a colour, a blur, a control's value), else the
// front-most of any there; hidden and transparent views left out.
const draws = (v) => (typeof v.text === 'string' && v.text !== '') || v.image || v.background || v.blur ||
  v.value !== undefined || v.on !== undefined;
function viewAt({ x, y }) {
  let drawn = null, any = null;
  for (const r of treeRows) {
    if (r.faint || !r.view.frame) continue;
    const [left, top, width, height] = r.view.frame;
    if (x < left || x >= left + width || y < top || y >= top + height) continue;
    any = r;
    if (draws(r.view)) drawn = r;
  }
  return drawn || any;
}

async function pickViewAt(at) {
  await refreshState();
  const row = viewAt(at);
  if (row) select(row.path);
  say(row ? `picked ${row.view.class} at (${at.x}, ${at.y})` : `no view at (${at.x}, ${at.y})`, !!row);
}

// ---- Live ------------------------------------------------------------------------------------------------------

// The state and the controls' values are read again once lines stop coming for a moment (and at least every
// half second while they keep coming), one read at a time: while a control moves quickly, the server and the
// browser spend their time on its frames rather than on reading the whole state after every line.
const QUIET = 100, MOST = 500;
let firstUnread = null, lastLine = 0, refreshing = false;
function refreshSoon() {
  lastLine = performance.now();
  firstUnread ??= lastLine;
  if (!refreshing) refreshLater();
}
async function refreshLater() {
  refreshing = true;
  try {
    while (firstUnread !== null) {
      const wait = Math.min(lastLine + QUIET, firstUnread + MOST) - performance.now();
      if (wait > 0) {
        await pause(wait);
        continue;
      }
      firstUnread = null;
      await refreshState();
      if (!sending.size) await refreshValues();
    }
  } finally {
    refreshing = false;
  }
}

// A new frame may move views (the tree follows it); a line run may change the state and the values.
const events = new EventSource('/api/events?frames=1');
events.addEventListener('state', refreshSoon);
events.addEventListener('frame', (event) => {
  const frame = JSON.parse(event.data);
  drawing = drawing.then(() => draw(frame)).catch((error) => say(`a frame could not be shown: ${error.message}`));
  refreshSoon();
});
