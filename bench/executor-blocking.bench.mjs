// Page benchmark in Chromium: the longest main-thread block while the task
// executor runs each default workload, against a 50 ms budget and against a
// peer measured in the same page and run: the same probe while the page is
// idle. Two measures of a block: the largest gap between the firings of a
// 5 ms probe timer, and the longest entry of the page's long-task observer
// (which only reports tasks of 50 ms and more). It reports; it never fails on
// the figures.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

import { startStaticServer } from '../tests/ui/lib/static-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/package.json'));
const { chromium } = require('playwright-core');

const BUDGET_MS = 50;
const ROUNDS = 2;
const TYPES = [
  'image_processing', 'data_analysis', 'ai_inference', 'video_encoding',
  'model_training', 'compute', 'hash_calculation', 'data_compression',
];

const server = await startStaticServer(path.join(here, '../ui'));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'],
});

try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  // No service behind it: the page stays on its sign-in screen, and nothing
  // but the executor works while a workload is measured.
  await page.addInitScript(() => { window.ZEQ_CONFIG = { serviceUrl: 'http://127.0.0.1:9/api/v1' }; });
  await page.goto(`${server.origin}/index.html`);
  await page.evaluate(() => {
    window.__probe = {
      start() {
        this.gap = 0;
        this.longTask = 0;
        this.last = performance.now();
        this.timer = setInterval(() => {
          const now = performance.now();
          this.gap = Math.max(this.gap, now - this.last);
          this.last = now;
        }, 5);
        this.observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) this.longTask = Math.max(this.longTask, entry.duration);
        });
        this.observer.observe({ type: 'longtask' });
      },
      stop() {
        clearInterval(this.timer);
        // Entries still queued in the observer belong to this run.
        for (const entry of this.observer.takeRecords()) this.longTask = Math.max(this.longTask, entry.duration);
        this.observer.disconnect();
        const now = performance.now();
        return { gap: Math.max(this.gap, now - this.last), longTask: this.longTask };
      },
    };
  });

  // The machine is shared: each workload is measured in ROUNDS rounds, each
  // followed by the idle peer over the same length of time, and the quietest
  // round of each counts.
  const measure = (taskType) => page.evaluate(async (t) => {
    __probe.start();
    const started = performance.now();
    let failure = null;
    try {
      await realTaskExecutor.executeRealTask({ id: `bench-${t}`, type: t });
    } catch (e) {
      failure = e.message;
    }
    return { run: performance.now() - started, failure, ...__probe.stop() };
  }, taskType);
  const idleFor = (ms) => page.evaluate(async (length) => {
    __probe.start();
    await new Promise((ok) => setTimeout(ok, length));
    return __probe.stop();
  }, ms);

  const rows = [];
  for (const type of TYPES) {
    const ours = [];
    const peer = [];
    for (let round = 0; round < ROUNDS; round++) {
      const run = await measure(type);
      ours.push(run);
      if (run.failure) break;
      peer.push(await idleFor(Math.max(1000, run.run)));
    }
    const failed = ours.find((r) => r.failure);
    const quietest = (xs, key) => Math.min(...xs.map((x) => x[key]));
    rows.push(failed ? { type, failure: failed.failure } : {
      type,
      run: quietest(ours, 'run'),
      gap: quietest(ours, 'gap'),
      longTask: quietest(ours, 'longTask'),
      peerGap: quietest(peer, 'gap'),
      peerLongTask: quietest(peer, 'longTask'),
    });
  }

  const fmt = (x) => x.toFixed(1);
  console.log(`longest main-thread block per default workload (quietest of ${ROUNDS} rounds; peer: the idle page over the same time)`);
  for (const row of rows) {
    if (row.failure) {
      console.log(`${row.type}: run failed (${row.failure}); not measured`);
      continue;
    }
    const verdict = row.gap <= BUDGET_MS ? 'within' : 'OVER';
    console.log(`${row.type}: run ${fmt(row.run)} ms; largest probe gap ${fmt(row.gap)} ms, ${verdict} the ${BUDGET_MS} ms budget`
      + ` (${(row.gap / BUDGET_MS).toFixed(2)}); idle peer ${fmt(row.peerGap)} ms, ratio ${(row.gap / row.peerGap).toFixed(2)};`
      + ` longest long task ${fmt(row.longTask)} ms (peer ${fmt(row.peerLongTask)} ms)`);
  }
} finally {
  await browser.close();
  await server.close();
}
