// The live page of vitreo-sim serve: the phone's screen, the pane's controls, the device's state.
// Everything it does is a scenario line sent to /api/command (or a picture sent to /api/artwork).
'use strict';

const POINTS = { width: 375, height: 812 };
const canvas = document.getElementById('screen');
const context = canvas.getContext('2d');
const message = document.getElementById('message');

// What tests and the benchmark read: the last frame painted and when, and each control's latency from its
// input event to the frame that shows the change.
const vitreo = (window.vitreo = { painted: 0, paintedAt: 0, latencies: [], state: null, lastSave: null });

// ---- Frames ------------------------------------------------------------------------------------------------

const waiters = [];

function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One request always waits at the server for the frame after the one painted, so that a new frame comes the
// moment it is made; it is decoded and drawn at once.
async function watchFrames() {
  for (;;) {
    let response;
    try {
      response = await fetch('/api/frame.jpg?after=' + vitreo.painted, { cache: 'no-store' });
    } catch {
      await pause(500); // the server is gone or restarting
      continue;
    }
    if (!response.ok) {
      await pause(500);
      continue;
    }
    const number = Number(response.headers.get('X-Frame'));
    const bytes = await response.blob();
    if (number <= vitreo.painted) continue;
    const picture = await createImageBitmap(bytes);
    if (canvas.width !== picture.width || canvas.height !== picture.height) {
      canvas.width = picture.width;
      canvas.height = picture.height;
    }
    context.drawImage(picture, 0, 0);
    picture.close();
    await nextPaint();
    vitreo.painted = Math.max(vitreo.painted, number);
    vitreo.paintedAt = performance.now();
    for (let i = waiters.length - 1; i >= 0; --i)
      if (waiters[i].frame <= vitreo.painted) waiters.splice(i, 1)[0].resolve();
  }
}

// Resolves once frame `frame` (or a later one) is on the page.
vitreo.waitPainted = (frame) =>
  frame <= vitreo.painted ? Promise.resolve() : new Promise((resolve) => waiters.push({ frame, resolve }));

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
        vitreo.waitPainted(body.frame).then(() => vitreo.latencies.push(performance.now() - started));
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
  const add = (name, text, id, pending) => entries.push({ name, text, id, pending });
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
    const name = settingOf(s.key, settings);
    if (!name) continue;
    const held = settings[name];
    const pending = waiting.includes(s.key);
    const text = typeof held === 'boolean' ? (held ? 'on' : 'off') : String(held);
    add(s.label, text + (pending ? ' (set; shows after Apply)' : ''), 'state-' + name, pending);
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
}

// ---- Tapping the screen ---------------------------------------------------------------------------------------

canvas.addEventListener('click', async (event) => {
  const box = canvas.getBoundingClientRect();
  const x = ((event.clientX - box.left) / box.width) * POINTS.width;
  const y = ((event.clientY - box.top) / box.height) * POINTS.height;
  await refreshState();
  const texts = (vitreo.state && vitreo.state.texts) || [];
  let hit = null; // the front-most text there
  for (const t of texts) {
    const [left, top, width, height] = t.frame;
    if (t.alpha > 0 && x >= left && x <= left + width && y >= top && y <= top + height) hit = t;
  }
  if (hit) run(`tap ${hit.text}`);
  else say(`nothing to tap at (${Math.round(x)}, ${Math.round(y)})`);
});

// ---- Buttons, artwork, saving ------------------------------------------------------------------------------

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

document.getElementById('save').addEventListener('click', async () => {
  const response = await fetch('/api/scenario', { cache: 'no-store' });
  const saved = await response.json();
  vitreo.lastSave = saved;
  download(new Blob([saved.scenario], { type: 'text/plain' }), 'vitreo-session.scenario');
  // The artwork the scenario names, to be kept beside it.
  for (const name of saved.artwork) {
    const picture = await fetch('/api/artwork/' + encodeURIComponent(name));
    if (picture.ok) download(await picture.blob(), name);
  }
  say('saved: vitreo-session.scenario' + (saved.artwork.length ? ' and ' + saved.artwork.join(', ') : ''), true);
});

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

const events = new EventSource('/api/events');
events.addEventListener('state', refreshSoon);

refreshState().then(refreshValues);
watchFrames();
