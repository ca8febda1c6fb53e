// Does the page stay responsive while the host works? The real client,
// signed in against the reference service under Xvfb, runs three heavy tasks
// at once in its workers (video_encoding, image_processing and model_training as the service
// hands them out, through window.executeRealTask, so each is also submitted
// and booked), and the page's longest main-thread block is measured: the
// largest gap between firings of a 5 ms probe timer, against a 50 ms budget.
// Peer: the same probe on the same page while it runs no task.
//
// The host's engine is WebKit, which has no long-task observer
// (PerformanceObserver.supportedEntryTypes lacks "longtask"; the benchmark
// checks and says so), so the timer's gap is the measure. It takes in what
// a user would feel: the executor handing tasks over, the host's replies,
// submitting results, the task list, log and notifications being redrawn.
//
// Busy and idle rounds are interleaved (idle, busy, busy, idle, ...) on the
// shared machine. In a busy round, as a task ends the page starts the next
// from a pool of leased tasks, so the host's three slots stay full; the
// workers it runs are counted from /proc during the round. The page's own
// pulls are off, so an idle round has no task at all; the benchmark's own
// calls into the page (a small script every half second) are the same in
// both. The service checks results at idle priority in a session of its own.
//
// Knobs: ZEQ_BLOCKING_ROUNDS (rounds of each kind, default 4),
// ZEQ_BLOCKING_SECONDS (one round, default 8).
import { startSignedInClient } from './lib/client-run.mjs';
import { TaskFeed, workerStates } from './lib/host-tasks.mjs';
import { median, spread } from './lib/stats.mjs';
import { sleep, waitFor } from '../tests/e2e/harness.mjs';

const BUDGET_MS = 50;
// The host runs three at once (the default "最大并发任务"); two more in hand
// wait in its queue, so that a task being submitted or checked leaves no
// slot empty.
const HOST_SLOTS = 3;
const IN_HAND = 5;
const HEAVY_TYPES = 'video_encoding,image_processing,model_training';
const rounds = Number(process.env.ZEQ_BLOCKING_ROUNDS || 4);
const seconds = Number(process.env.ZEQ_BLOCKING_SECONDS || 8);

const PROBE = `if (!window.__probe) {
  window.__probe = {
    start() {
      this.gap = 0;
      this.firings = 0;
      this.last = performance.now();
      this.timer = setInterval(() => {
        const now = performance.now();
        this.gap = Math.max(this.gap, now - this.last);
        this.last = now;
        this.firings += 1;
      }, 5);
    },
    stop() {
      clearInterval(this.timer);
      return { gap: Math.max(this.gap, performance.now() - this.last), firings: this.firings };
    },
  };
}`;

const fmt = (x) => x.toFixed(1);

console.log(`longest main-thread block of the page in the host: ${rounds} rounds of ${seconds} s each with ${HOST_SLOTS} heavy tasks`
  + ` (${HEAVY_TYPES}) running in the host, ${IN_HAND} in hand, interleaved with as many idle rounds (ZEQ_BLOCKING_ROUNDS, ZEQ_BLOCKING_SECONDS); budget ${BUDGET_MS} ms`);

const run = await startSignedInClient({
  settings: { autoPull: false },
  service: { background: true, args: ['--task-types', HEAVY_TYPES] },
});
const feed = new TaskFeed(run, { poolSize: 8 });

async function round(busy) {
  const startedAt = (await feed.page()).started;
  await run.driver.execute(`${PROBE}; window.__probe.start();`);
  if (busy) await feed.setTarget(IN_HAND, { resetMost: true });
  const states = [];
  const until = Date.now() + seconds * 1000;
  let nextTick = 0;
  while (Date.now() < until) {
    states.push(workerStates(run.pid));
    if (Date.now() >= nextTick) {
      await feed.tick();
      nextTick = Date.now() + 500;
    }
    await sleep(100);
  }
  const probe = await run.driver.execute('return window.__probe.stop()');
  const state = await feed.setTarget(0);
  // The next round starts with no task in hand.
  await waitFor(async () => (await feed.page()).running === 0 && workerStates(run.pid).runnable === 0,
    { timeout: 300000, interval: 200, what: 'the tasks in hand to end' });
  return {
    ...probe,
    started: state.started - startedAt,
    mostInHand: state.mostRunning,
    workers: median(states.map((s) => s.workers)),
    allSlots: states.filter((s) => s.workers >= HOST_SLOTS).length / Math.max(1, states.length),
  };
}

try {
  const longTasks = await run.driver.execute(`return typeof PerformanceObserver === 'function'
    && Array.isArray(PerformanceObserver.supportedEntryTypes) && PerformanceObserver.supportedEntryTypes.includes('longtask')`);
  console.log(longTasks
    ? 'this engine has a long-task observer; the timer gap is measured all the same, as with the peer'
    : 'the host\'s engine has no long-task observer ("longtask" is not among PerformanceObserver.supportedEntryTypes): the probe timer\'s gap is the measure');
  await feed.ready();
  await feed.tick();

  const order = [];
  for (let i = 0; i < rounds; i++) order.push(...(i % 2 === 0 ? [false, true] : [true, false]));
  const busy = [];
  const idle = [];
  for (const isBusy of order) {
    const result = await round(isBusy);
    (isBusy ? busy : idle).push(result);
    console.log(`  ${isBusy ? 'busy' : 'idle'}: largest gap ${fmt(result.gap)} ms (${result.firings} firings)`
      + (isBusy ? `; ${result.started} tasks started, at most ${result.mostInHand} in hand,`
        + ` ${HOST_SLOTS} workers present in ${(100 * result.allSlots).toFixed(0)} % of samples (median ${result.workers})` : ''));
  }
  const final = await feed.tick();

  const busyGap = median(busy.map((r) => r.gap));
  const idleGap = median(idle.map((r) => r.gap));
  const verdict = busyGap <= BUDGET_MS ? 'within' : 'OVER';
  console.log(`largest probe gap with ${HOST_SLOTS} heavy tasks running (min / median / max): ${spread(busy.map((r) => r.gap), fmt)} ms;`
    + ` median ${verdict} the ${BUDGET_MS} ms budget (${(busyGap / BUDGET_MS).toFixed(2)} x)`);
  console.log(`peer, the idle page (min / median / max): ${spread(idle.map((r) => r.gap), fmt)} ms;`
    + ` busy / idle median ${(busyGap / idleGap).toFixed(2)}`);
  console.log(`tasks: ${feed.leased} leased${feed.refused ? ` (${feed.refused} pulls refused)` : ''},`
    + ` ${final.ok} done and submitted, ${final.failed} failed`
    + (final.failed ? ` (${Object.entries(final.errors).map(([m, n]) => `${m} x${n}`).join('; ')})` : ''));
} finally {
  await feed.pause().catch(() => {});
  await run.stop();
}
