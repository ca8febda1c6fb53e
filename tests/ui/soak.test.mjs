// A client signed in and left on for hours against a working network must
// level off. What it keeps is capped (log 500 entries, finished tasks 100 per
// list, notifications 200, task metrics 1000, timing records 100, chart
// series 30-60 points), so once the caps are full the page's heap, its DOM
// and its local storage must stay where they are. The page clock runs the
// hours; each simulated hour is sampled after a forced garbage collection.
//
// `make test` runs two simulated hours with the task pull saved at 60 s (480
// tasks an hour: every cap but the metrics' is full within the first hour,
// and the metrics list grows by some 150 KB in the second); a simulated hour costs
// real time in proportion to its tasks, and CI's time is short.
// `ZEQ_SOAK_HOURS=24` (scripts/soak) runs a day at the built-in 30 s, 960
// tasks an hour, and prints the same table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { trackRealWork, holdClockForRealWork } from './soak-clock.mjs';
import { scriptWorkingService, SOAK_HOST_PLAN } from './soak-service.mjs';
import { installHostBeforeLoad } from './executor-helpers.mjs';
import { submitSignIn } from './sign-in-helpers.mjs';

const HOURS = Math.max(2, Number(process.env.ZEQ_SOAK_HOURS || 2));
const HOUR_MS = 3600000;
const MINUTE_MS = 60000;

const PULL_SECONDS = HOURS > 2 ? 30 : 60;
// Samples after this hour are held to the bounds: by then every list is at
// its cap but, in the short run, the metrics list.
const SETTLED_HOUR = HOURS >= 4 ? 2 : 1;

// The heap may move by this much between the settled hour and the last one
// (the short run's metrics list still fills by some 150 KB). A leak of a
// kilobyte per task passes it in the short run, one of 25 bytes in a day.
const HEAP_GROWTH_LIMIT = 512 * 1024;
// The DOM at a sample differs only by the rows of the tasks in flight at that
// moment (at most 3 running and a pull of 8 or two waiting), about ten
// elements a row.
const DOM_GROWTH_LIMIT = 200;
// Listeners are added per element drawn, so they follow the DOM.
const LISTENER_GROWTH_LIMIT = 100;
// What local storage may hold: 200 notifications of at most 64 + 100 + 500
// characters of id, title and message with their JSON, the settings and the
// session; about 160 000 characters. Each sample may differ from the settled
// one only by the digits of newer task ids in the notifications.
const STORAGE_LIMIT = 256 * 1024;
const STORAGE_GROWTH_LIMIT = 4096;
// Each pull hands out 8 tasks. Fewer than half of them submitted means the
// loop has stalled, and a soak of an idle page proves nothing.
const MIN_SUBMITS_PER_HOUR = (8 * 3600 / PULL_SECONDS) / 2;

const rig = useRig();

async function sample(page, cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const listeners = metrics.find((m) => m.name === 'JSEventListeners').value;
  const inPage = await page.evaluate(() => {
    let storage = 0;
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      storage += key.length + localStorage.getItem(key).length;
    }
    const q = window.globalTaskQueue;
    return {
      dom: document.getElementsByTagName('*').length,
      storage,
      failed: q.getFailedCount(),
      abandoned: window.__realWork.abandoned,
      lists: {
        log: logs.length,
        finished: q.getCompletedTasks().length + q.getFailedTasks().length,
        waiting: q.getWaitingTasks().length,
        notes: window.notifications.length,
        metrics: window.dataAnalytics.metrics.tasks.length,
        timings: window.performanceMonitor.metrics.length,
        sandboxes: window.securitySandbox.sandboxes.size,
      },
    };
  });
  return { heap: usedSize, listeners, ...inPage };
}

function row(hour, s, seconds) {
  const kb = (n) => (n / 1024).toFixed(0).padStart(5);
  return `hour ${String(hour).padStart(2)} | heap ${kb(s.heap)} KB | dom ${String(s.dom).padStart(5)}`
    + ` | listeners ${String(s.listeners).padStart(4)} | storage ${kb(s.storage)} KB`
    + ` | submits ${String(s.submits).padStart(6)} | ${seconds.toFixed(0).padStart(3)} s | ${JSON.stringify(s.lists)}`;
}

test(`${HOURS} simulated hours of pulls of every workload type: heap, DOM and local storage level off`,
  { timeout: HOURS * 180000 }, async (t) => {
    const session = await rig.open(t, { navigate: false });
    const { page } = session;
    const book = scriptWorkingService(rig.service);
    await trackRealWork(page);
    // The client as it ships: every task runs on its host.
    await installHostBeforeLoad(page, SOAK_HOST_PLAN);
    await page.clock.install({ time: CLOCK_START - 1000 });
    await page.clock.pauseAt(CLOCK_START);
    await session.goto();
    assert.ok(await holdClockForRealWork(page), 'Playwright\'s page clock no longer has the seam this soak uses');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');

    await page.evaluate((seconds) => localStorage.setItem('appSettings', JSON.stringify({ taskInterval: seconds })), PULL_SECONDS);
    await submitSignIn(page, { email: 'soak@example.com', password: 'soak-password' });
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('main-page')).display), 'block');

    const samples = [];
    for (let hour = 1; hour <= HOURS; hour++) {
      const started = Date.now();
      for (let done = 0; done < HOUR_MS; done += MINUTE_MS) await page.clock.runFor(MINUTE_MS);
      const s = { ...(await sample(page, cdp)), submits: book.submitCount };
      samples.push(s);
      t.diagnostic(row(hour, s, (Date.now() - started) / 1000));
      // The fake service's record of requests is the test's own, not the page's.
      rig.service.requests.length = 0;
    }

    // The work went on all the time, each task was submitted once and none failed.
    samples.forEach((s, i) => {
      const before = i === 0 ? 0 : samples[i - 1].submits;
      assert.ok(s.submits - before >= MIN_SUBMITS_PER_HOUR, `hour ${i + 1}: only ${s.submits - before} results submitted`);
    });
    const last = samples.at(-1);
    assert.equal(last.failed, 0, 'tasks failed');
    assert.equal(last.abandoned, 0, 'requests or digests never settled');
    assert.deepEqual([...book.submits.values()].filter((n) => n !== 1), [], 'a task was submitted more than once');
    assert.ok(book.handedOut - book.submits.size <= 32, `${book.handedOut - book.submits.size} handed-out tasks never submitted`);

    const settled = samples[SETTLED_HOUR - 1];
    samples.slice(SETTLED_HOUR).forEach((s, i) => {
      const hour = SETTLED_HOUR + i + 1;
      assert.ok(s.dom - settled.dom <= DOM_GROWTH_LIMIT, `hour ${hour}: ${s.dom} elements, ${settled.dom} at hour ${SETTLED_HOUR}`);
      assert.ok(s.listeners - settled.listeners <= LISTENER_GROWTH_LIMIT,
        `hour ${hour}: ${s.listeners} listeners, ${settled.listeners} at hour ${SETTLED_HOUR}`);
      assert.ok(s.storage - settled.storage <= STORAGE_GROWTH_LIMIT,
        `hour ${hour}: ${s.storage} characters stored, ${settled.storage} at hour ${SETTLED_HOUR}`);
    });
    samples.forEach((s, i) => assert.ok(s.storage <= STORAGE_LIMIT, `hour ${i + 1}: ${s.storage} characters stored`));
    assert.ok(last.heap - settled.heap <= HEAP_GROWTH_LIMIT,
      `heap ${last.heap} bytes at hour ${HOURS}, ${settled.heap} at hour ${SETTLED_HOUR}`);
  });
