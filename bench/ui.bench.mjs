// Page benchmarks in Chromium: the cost of one addLog at a full log and of one
// updateTaskDisplay with 1 000 finished tasks, each against a peer measured in
// the same page and run. Figures are medians of many calls (ms) and ratios.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

import { startStaticServer } from '../tests/ui/lib/static-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/package.json'));
const { chromium } = require('playwright-core');

const server = await startStaticServer(path.join(here, '../ui'));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'],
});

try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  // No service behind it: keep the page on its sign-in screen, timers idle.
  await page.addInitScript(() => { window.ZEQ_CONFIG = { serviceUrl: 'http://127.0.0.1:9/api/v1' }; });
  await page.goto(`${server.origin}/index.html`);

  const log = await page.evaluate(() => {
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    showPage('main-page');
    switchTab('logs');
    for (let i = 0; i < 500; i++) addLog('INFO', `filler entry ${i}`);
    // Every call is followed by a forced layout, so the drawing cost counts too.
    const time = (before) => {
      const samples = [];
      for (let i = 0; i < 200; i++) {
        before();
        const start = performance.now();
        addLog(i % 2 ? 'SUCCESS' : 'WARN', `measured entry ${i}`);
        void document.body.offsetHeight;
        samples.push(performance.now() - start);
      }
      return median(samples);
    };
    const ours = time(() => {});
    // The peer redraws the whole list on every entry.
    const peer = time(() => { logsListShown = null; });
    return { ours, peer, cards: document.getElementById('logs-container').childElementCount };
  });

  const tasks = await page.evaluate(() => {
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    switchTab('tasks');
    const queue = window.globalTaskQueue;
    for (let i = 0; i < 1000; i++) {
      const task = { id: `task-${i}`, task_type: 'hash_compute', reward: 0.001 };
      queue.addTask(task);
      queue.moveToRunning(task.id);
      if (i % 10 === 9) queue.moveToFailed(task.id, 'checksum mismatch');
      else queue.moveToCompleted(task.id, { ok: true });
    }
    const samples = [];
    for (let i = 0; i < 50; i++) {
      const start = performance.now();
      updateTaskDisplay();
      void document.body.offsetHeight;
      samples.push(performance.now() - start);
    }
    // The peer: a bare table of all 1 000 finished tasks, one row each, no styling.
    const peerSamples = [];
    const host = document.createElement('table');
    document.getElementById('tasks-tab').appendChild(host);
    for (let i = 0; i < 50; i++) {
      const start = performance.now();
      const body = document.createElement('tbody');
      for (const task of [...queue.getCompletedTasks(), ...queue.getFailedTasks()]) {
        const row = body.insertRow();
        for (const value of [task.id, task.task_type, task.status, String(task.endTime - task.startTime)]) {
          row.insertCell().textContent = value;
        }
      }
      host.replaceChildren(body);
      void document.body.offsetHeight;
      peerSamples.push(performance.now() - start);
    }
    host.remove();
    return { ours: median(samples), peer: median(peerSamples) };
  });

  const fmt = (x) => x.toFixed(3);
  console.log(`addLog at a full log (500 entries, logs pane shown): ${fmt(log.ours)} ms;`
    + ` peer (full redraw of every card): ${fmt(log.peer)} ms; ratio ${(log.ours / log.peer).toFixed(3)}`
    + ` (${log.cards} cards on screen)`);
  console.log(`updateTaskDisplay with 1 000 finished tasks: ${fmt(tasks.ours)} ms;`
    + ` peer (bare table of all 1 000 rows): ${fmt(tasks.peer)} ms; ratio ${(tasks.ours / tasks.peer).toFixed(3)}`);
} finally {
  await browser.close();
  await server.close();
}
