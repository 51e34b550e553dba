// ./x bench web: from a control's input event to the new frame painted in the page, in a real browser.
//
//   node bench.mjs VITREO_SIM [CHANGES]
//
// Moves the pane's slider CHANGES times (100 by default) with the pane on the phone's screen, one change at
// a time, and reports the median and 95th percentile of the latency the page measured for each (its input
// event's time stamp to the animation frame after the new screen was drawn), and how much of it passed before
// the new frame's response had reached the browser.
import path from 'node:path';
import { startServer, launch, endServer } from './serve.mjs';

const sim = path.resolve(process.argv[2] || '');
const changes = Number(process.argv[3] || 100);
const server = await startServer(sim);
const browser = await launch();
let status = 0;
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
  const { latencies, arrivals } = await page.evaluate(async (count) => {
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
    // Where the time goes: from each input event to the end of the first frame's response after it (the
    // server's part and the transfer), as the browser's resource timing saw it; the rest is the page's.
    const frames = performance
      .getEntriesByType('resource')
      .filter((e) => e.name.includes('/api/frame.jpg'))
      .map((e) => e.responseEnd);
    const arrivals = inputs.map((t) => (frames.find((end) => end > t) ?? NaN) - t);
    return { latencies: results.slice(), arrivals };
  }, changes);
  // Each move shows a new value on the pane: a move without a new frame would measure nothing.
  const frames = (await page.evaluate(() => window.vitreo.painted)) - paintedBefore;
  if (frames < changes) throw new Error(`${changes} moves painted only ${frames} new frames`);
  const quantile = (values, q) => {
    const sorted = values.slice().sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  const median = quantile(latencies, 0.5), p95 = quantile(latencies, 0.95);
  const met = median <= 50 && p95 <= 100;
  console.log(`input to painted frame, pane's slider, ${latencies.length} changes: median ${median.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms   target 50 / 100 ms: ${met ? 'met' : 'MISSED'}`);
  console.log(`  of which until the frame's response ended in the browser: median ${quantile(arrivals, 0.5).toFixed(1)} ms, p95 ${quantile(arrivals, 0.95).toFixed(1)} ms`);
} catch (error) {
  console.error('bench web: ' + error.message);
  status = 1;
} finally {
  await browser.close();
  await endServer(server);
}
process.exit(status);
