// Does "最大CPU使用率" hold? The real client, signed in against the reference
// service, runs tasks without a break with appSettings.cpuLimit at 50, and
// the processor share its worker processes take is measured from /proc: the
// user and system time of every worker (those that ended within the window
// included) over the wall time, as a share of what the host's limit counts
// as 100 %: every online processor of the machine (the worker runner holds
// the workers to cpuLimit / 100 x std::thread::hardware_concurrency()
// processor-seconds per second). Peer: the same measurement with cpuLimit
// 100 in the same run, which shows what the tasks would take unlimited; a
// limit above that figure is not put to the test, and the benchmark says so.
//
// Rounds of the two settings are interleaved (50, 100, 100, 50, ...) since
// the machine is shared. A setting applies from the next task the page hands
// to the host, so each round starts only once the page has handed over two
// more tasks, and then gives the processor share's saved credit (a second's
// worth) a few seconds to run out.
//
// The tasks are the service's image_processing tasks, leased for the page's
// node and handed to window.executeRealTask five at a time (the host runs
// three, the default "最大并发任务"): they are the type whose work spreads
// over the threads the user allows ("使用CPU核心数", by default every
// processor the page sees), so three of them can want more than half of the
// machine, which the single-threaded types cannot. The service's per-token
// rate limit is off, as the page submits several results a second, and it
// checks them at idle priority in a session of its own.
//
// Knobs: ZEQ_LIMIT_SECONDS (one measurement, default 30), ZEQ_LIMIT_ROUNDS
// (rounds of each setting, default 2), ZEQ_LIMIT_PERCENT (default 50),
// ZEQ_LIMIT_TASK_TYPES (default image_processing).
import { startSignedInClient } from './lib/client-run.mjs';
import { ONLINE_PROCESSORS, TaskFeed, workersCpuSeconds, workerStates } from './lib/host-tasks.mjs';
import { median, spread } from './lib/stats.mjs';
import { sleep, waitFor } from '../tests/e2e/harness.mjs';

const seconds = Number(process.env.ZEQ_LIMIT_SECONDS || 30);
const roundsEach = Number(process.env.ZEQ_LIMIT_ROUNDS || 2);
const limit = Number(process.env.ZEQ_LIMIT_PERCENT || 50);
const taskTypes = process.env.ZEQ_LIMIT_TASK_TYPES || 'image_processing';
const PEER = 100;
const SETTLE_SECONDS = 4;

const pct = (x) => `${x.toFixed(1)} %`;

console.log(`processor share of the workers with cpuLimit ${limit} (ZEQ_LIMIT_PERCENT) against cpuLimit ${PEER}:`
  + ` ${roundsEach} rounds of ${seconds} s each (ZEQ_LIMIT_ROUNDS, ZEQ_LIMIT_SECONDS), tasks: ${taskTypes} (ZEQ_LIMIT_TASK_TYPES);`
  + ` 100 % = ${ONLINE_PROCESSORS} online processors`);

const run = await startSignedInClient({
  settings: { cpuLimit: limit },
  service: { background: true, args: ['--task-types', taskTypes, '--rate-limit', '0'] },
});
const feed = new TaskFeed(run, { poolSize: 8 });

async function useLimit(percent) {
  await run.driver.execute(`const saved = JSON.parse(localStorage.getItem('appSettings') || '{}');
    saved.cpuLimit = arguments[0];
    localStorage.setItem('appSettings', JSON.stringify(saved));`, percent);
  const handed = (await feed.page()).started;
  await waitFor(async () => (await feed.page()).started >= handed + 2,
    { timeout: 120000, interval: 200, what: 'the page to hand the host two more tasks' });
  await sleep(SETTLE_SECONDS * 1000);
}

async function measure(percent) {
  await useLimit(percent);
  const before = workersCpuSeconds(run.pid);
  const tasksBefore = (await feed.page()).ok;
  const states = [];
  const started = process.hrtime.bigint();
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    states.push(workerStates(run.pid));
    await sleep(100);
  }
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const cores = (workersCpuSeconds(run.pid) - before) / wall;
  const withWorkers = states.filter((s) => s.workers > 0);
  return {
    percent,
    cores,
    share: 100 * cores / ONLINE_PROCESSORS,
    tasks: (await feed.page()).ok - tasksBefore,
    // Samples in which some worker was held stopped by the share, and in
    // which no worker existed at all (the work had a gap).
    paused: withWorkers.filter((s) => s.stopped > 0).length / Math.max(1, states.length),
    empty: 1 - withWorkers.length / Math.max(1, states.length),
    workers: median(states.map((s) => s.workers)),
  };
}

try {
  await feed.ready();
  await feed.setTarget(5);
  feed.start(300);

  const order = [];
  for (let i = 0; i < roundsEach; i++) order.push(...(i % 2 === 0 ? [limit, PEER] : [PEER, limit]));
  const results = [];
  for (const percent of order) {
    const result = await measure(percent);
    results.push(result);
    console.log(`  cpuLimit ${percent}: ${result.cores.toFixed(2)} cores = ${pct(result.share)} of the machine;`
      + ` ${result.tasks} tasks done; a worker held stopped in ${(100 * result.paused).toFixed(0)} % of samples,`
      + ` no worker in ${(100 * result.empty).toFixed(0)} %; median ${result.workers} workers`);
  }
  await feed.pause();
  const final = await feed.tick();

  const limited = results.filter((r) => r.percent === limit).map((r) => r.share);
  const peer = results.filter((r) => r.percent === PEER).map((r) => r.share);
  console.log(`workers' share with cpuLimit ${limit} (min / median / max): ${spread(limited, pct)}`
    + ` over ${roundsEach * seconds} s, against the limit ${limit} %: median ${(median(limited) / limit).toFixed(2)} x the limit`);
  console.log(`peer, cpuLimit ${PEER} (min / median / max): ${spread(peer, pct)};`
    + ` the limited share is ${(median(limited) / median(peer)).toFixed(2)} x the peer's`);
  if (median(peer) <= limit) {
    console.log(`the tasks took no more than ${pct(median(peer))} unlimited, so a ${limit} % limit is not put to the test here`);
  }
  console.log(`tasks: ${feed.leased} leased${feed.refused ? ` (${feed.refused} pulls refused)` : ''},`
    + ` ${final.ok} done and submitted, ${final.failed} failed`
    + (final.failed ? ` (${Object.entries(final.errors).map(([m, n]) => `${m} x${n}`).join('; ')})` : ''));
} finally {
  await feed.pause().catch(() => {});
  await run.stop();
}
