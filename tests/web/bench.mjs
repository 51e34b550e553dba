// ./x bench web: the live page's latency, in a real browser, and the server's own time for a line.
//
//   node bench.mjs VITREO_SIM [CHANGES]
//
// Input to paint: moves the pane's slider CHANGES times (100 by default) with the pane on the phone's screen,
// one change at a time, and reports the median and 95th percentile of the latency the page measured for each
// (its input event's time stamp to the animation frame after the new screen was drawn). The browser runs
// without its frame-rate limit, so that the animation frame comes as soon as the compositor can draw: what
// is measured is the page's and the server's latency, not the wait for the display's next refresh (up to
// 16.7 ms at 60 Hz, which no page can shorten). Where the time goes is reported beside it: until the line's
// answer ended in the browser (it comes just after the frame, which comes over the page's event stream), and
// the server's own time for the line and its frame (its Server-Timing).
//
// A look-only line: CHANGES `print` lines through POST /api/command, and the server's time for each, from
// its request's header to its answer (Server-Timing): the median is the row (the 95th percentile, shown
// beside it, is the lines whose threads waited for a core the browser held).
//
// Each row fails the command when it misses its target.
import path from 'node:path';
import { startServer, launch, endServer } from './serve.mjs';

const sim = path.resolve(process.argv[2] || '');
const changes = Number(process.argv[3] || 100);
const server = await startServer(sim);
const browser = await launch(['--disable-frame-rate-limit', '--disable-gpu-vsync']);
let status = 0;

const quantile = (values, q) => {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (value) => value.toFixed(2) + ' ms';
// One row: its figures, its target, and whether it is met (a miss fails the command).
function row(what, figures, target, met) {
  console.log(`${what}: ${figures}   target ${target}: ${met ? 'met' : 'MISSED'}`);
  if (!met) status = 1;
}

try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 }, bypassCSP: true });
  await page.goto(server.url);
  await page.waitForFunction(() => window.vitreo.painted > 0 && window.vitreo.specifiers);
  // The pane on the phone's screen (unlocked, Settings in front, the pane opened), so that the slider's value
  // label changes the pixels with each move.
  for (const line of ['unlock', 'wait 1', 'open settings', 'tap Vitreo']) {
    const body = await page.evaluate((l) => window.vitreo.run(l), line);
    if (!body.ok) throw new Error(`${line}: ${body.error}`);
  }
  await page.waitForTimeout(1000);
  const paintedBefore = await page.evaluate(() => window.vitreo.painted);
  const { latencies, arrivals, lineTimes } = await page.evaluate(async (count) => {
    const slider = document.querySelector('#controls input[type=range]');
    const results = window.vitreo.latencies;
    results.length = 0;
    performance.setResourceTimingBufferSize(100000);
    performance.clearResourceTimings();
    const inputs = [];
    for (let i = 0; i < count; ++i) {
      slider.value = String(((i * 37) % 100) / 100);
      const input = new Event('input', { bubbles: true });
      slider.dispatchEvent(input);
      inputs.push(input.timeStamp);
      while (results.length <= i) await new Promise((r) => setTimeout(r, 1));
    }
    const entries = performance.getEntriesByType('resource');
    // From each input event to the end of its line's answer in the browser.
    const answers = entries.filter((e) => e.name.endsWith('/api/command')).map((e) => e.responseEnd);
    const arrivals = inputs.map((t) => (answers.find((end) => end > t) ?? NaN) - t);
    const server = (e) => e.serverTiming.find((s) => s.name === 'server')?.duration ?? NaN;
    const lineTimes = entries.filter((e) => e.name.endsWith('/api/command')).map(server);
    return { latencies: results.slice(), arrivals, lineTimes };
  }, changes);
  // Each move shows a new value on the pane: a move without a new frame would measure nothing.
  const frames = (await page.evaluate(() => window.vitreo.painted)) - paintedBefore;
  if (frames < changes) throw new Error(`${changes} moves painted only ${frames} new frames`);
  const median = quantile(latencies, 0.5), p95 = quantile(latencies, 0.95);
  row(`input to painted frame, pane's slider, ${latencies.length} changes`,
    `median ${ms(median)}, p95 ${ms(p95)}`, 'median 8 ms, p95 16.7 ms', median <= 8 && p95 <= 16.7);
  console.log(`  the line's answer in the browser after: median ${ms(quantile(arrivals, 0.5))}, ` +
    `p95 ${ms(quantile(arrivals, 0.95))}; the server's time for the line and its frame: median ` +
    `${ms(quantile(lineTimes, 0.5))}, p95 ${ms(quantile(lineTimes, 0.95))}`);

  // Look-only lines: each answered in under a millisecond of the server's time. Once the page has read the
  // state after the slider's moves, so that the lines do not queue behind that read.
  await page.waitForTimeout(1000);
  const looks = await page.evaluate(async (count) => {
    performance.clearResourceTimings();
    for (let i = 0; i < count; ++i) await window.vitreo.run(`print look ${i}`);
    const times = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/command'))
      .map((e) => e.serverTiming.find((s) => s.name === 'server')?.duration ?? NaN);
    return { times };
  }, changes);
  if (looks.times.length < changes || looks.times.some(Number.isNaN))
    throw new Error('the server gave no Server-Timing for a print line');
  const printMedian = quantile(looks.times, 0.5), printP95 = quantile(looks.times, 0.95);
  row(`print through POST /api/command, ${looks.times.length} lines, server time`,
    `median ${ms(printMedian)}, p95 ${ms(printP95)}`, 'median under 1 ms', printMedian < 1);
} catch (error) {
  console.error('bench web: ' + error.message);
  status = 1;
} finally {
  await browser.close();
  await endServer(server);
}
process.exit(status);
