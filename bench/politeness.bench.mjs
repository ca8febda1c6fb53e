// Does the user's own work notice the client working? A processor-bound
// program (openssl speed hashing on every processor, in a session of its
// own, measured as a wall-clock rate) runs beside the real client, signed in
// against the reference service and running tasks at the default settings;
// its rate is reported as a share of the same program's rate alone. Goal:
// at least 95 %.
//
// "Alone" rounds and "with client" rounds are interleaved, alone first and
// last, since the machine is shared: each round with the client is set
// against the mean of the alone rounds on either side of it. For an alone
// round everything the benchmark started (client, web view, workers,
// service, Xvfb, WebDriver) is stopped with SIGSTOP, so the program has the
// machine as it would without the client, and no sign-in is needed per round.
//
// The client is kept at work throughout: besides its own pulls, leased tasks
// of the service's usual mix are handed to the page's executor, several in
// hand, so the host's three task slots never run dry. Before each round with
// the client the workers' processor use is measured with nothing else
// running (the round is taken only once they are busy), and during the round
// how many workers exist and are runnable, so a high figure cannot come from
// a client that happened to be idle.
//
// The reference service runs here only because the client needs one; it
// checks results at idle priority in a session of its own (autogroup nice
// 19), as a remote service would cost this machine nothing, and its processor
// use during the rounds is printed beside the client's.
//
// Knobs: ZEQ_POLITE_ROUNDS (rounds with the client, default 5),
// ZEQ_POLITE_SECONDS (length of one measurement, default 6),
// ZEQ_POLITE_PROCESSES (the program's processes, default every processor),
// ZEQ_POLITE_TASK_TYPES (the types the service hands out, default all).
import { cpuSnapshot, cpuSpent, startSignedInClient } from './lib/client-run.mjs';
import { autogroupOf, runForeground } from './lib/foreground.mjs';
import {
  clientOwnCpuSeconds, freezeEverythingStarted, ONLINE_PROCESSORS, TaskFeed, workerCores, workerPids, workersCpuSeconds, workerStates,
} from './lib/host-tasks.mjs';
import { median, spread } from './lib/stats.mjs';
import { sleep } from '../tests/e2e/harness.mjs';

const GOAL = 95;
const rounds = Number(process.env.ZEQ_POLITE_ROUNDS || 5);
const seconds = Number(process.env.ZEQ_POLITE_SECONDS || 6);
const processes = Number(process.env.ZEQ_POLITE_PROCESSES || ONLINE_PROCESSORS);
const taskTypes = process.env.ZEQ_POLITE_TASK_TYPES || '';
// Below this the workers are taken to be idle (a task between its lease and
// its start, or the host's slots empty).
const BUSY_CORES = 0.5;

const mbps = (rate) => (rate / 1e6).toFixed(0);
const pct = (x) => `${x.toFixed(1)} %`;

console.log(`politeness: openssl speed sha256 on ${processes} processes (of ${ONLINE_PROCESSORS}), ${seconds} s a round,`
  + ` ${rounds} rounds with the client between ${rounds + 1} alone (ZEQ_POLITE_ROUNDS, ZEQ_POLITE_SECONDS, ZEQ_POLITE_PROCESSES);`
  + ` the client at its default settings, tasks: ${taskTypes || 'the service\'s mix of all types'} (ZEQ_POLITE_TASK_TYPES)`);

const run = await startSignedInClient({
  service: { background: true, args: taskTypes ? ['--task-types', taskTypes] : [] },
});
const feed = new TaskFeed(run, { poolSize: 6 });

// Waits until the workers are busy with nothing else running, and returns
// the cores they used over the last two seconds of it.
async function busyWorkers() {
  let cores = 0;
  for (let tries = 0; tries < 15; tries++) {
    cores = await workerCores(run.pid, 2);
    if (cores >= BUSY_CORES) return cores;
  }
  throw new Error(`the client's workers stay idle (${cores.toFixed(2)} cores over 2 s): ${JSON.stringify(feed.state)}`
    + (feed.error ? `; feeding the page failed: ${feed.error.message}` : ''));
}

// The processor time of everything the benchmark started but itself.
function startedSnapshot() {
  const snapshot = cpuSnapshot(process.pid);
  snapshot.delete(process.pid);
  return snapshot;
}

async function aloneRound() {
  await feed.pause();
  const frozen = await freezeEverythingStarted();
  try {
    const before = startedSnapshot();
    const started = process.hrtime.bigint();
    const foreground = await runForeground({ processes, seconds });
    const wall = Number(process.hrtime.bigint() - started) / 1e9;
    // What the stopped processes still used: nothing, unless one escaped.
    const after = startedSnapshot();
    let leaked = 0;
    for (const [pid, was] of before) leaked += (after.get(pid)?.seconds ?? was.seconds) - was.seconds;
    return { ...foreground, heldByClient: frozen.heldByClient, leakedCores: leaked / wall };
  } finally {
    frozen.thaw();
    feed.start();
  }
}

async function withClientRound() {
  const idleCores = await busyWorkers();
  const workersBefore = workersCpuSeconds(run.pid);
  const ownBefore = clientOwnCpuSeconds(run.pid);
  const serviceBefore = cpuSnapshot(run.service.pid);
  const states = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      states.push(workerStates(run.pid));
      await sleep(250);
    }
  })();
  const started = process.hrtime.bigint();
  const foreground = await runForeground({ processes, seconds });
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  sampling = false;
  await sampler;
  const workerSeconds = workersCpuSeconds(run.pid) - workersBefore;
  return {
    ...foreground,
    idleCores,
    workerCores: workerSeconds / wall,
    restCores: (clientOwnCpuSeconds(run.pid) - ownBefore) / wall,
    serviceCores: cpuSpent(serviceBefore, cpuSnapshot(run.service.pid)).total / wall,
    workers: spread(states.map((s) => s.workers), (x) => String(x)),
    runnable: median(states.map((s) => s.runnable)),
    samplesWithWorkers: states.filter((s) => s.workers > 0).length / Math.max(1, states.length),
  };
}

try {
  await feed.ready();
  await feed.setTarget(5);
  feed.start();
  await busyWorkers();
  const workerGroups = [...new Set(workerPids(run.pid).map(autogroupOf))];
  console.log(`client's workers: autogroups ${workerGroups.join(', ') || '-'}; the client's own: ${autogroupOf(run.pid)};`
    + ` the service's: ${autogroupOf(run.service.pid)}`);

  const alone = [await aloneRound()];
  const withClient = [];
  for (let round = 0; round < rounds; round++) {
    withClient.push(await withClientRound());
    alone.push(await aloneRound());
  }
  await feed.pause();
  const final = await feed.tick();

  const place = alone[0];
  console.log(`the program ran in ${place.ownSession ? 'a session of its own' : 'THE BENCHMARK\'S SESSION'} (${place.autogroup})`);
  alone.forEach((r, i) => console.log(`  alone ${i + 1}: ${mbps(r.rate)} MB/s; what the benchmark started used`
    + ` ${r.leakedCores.toFixed(3)} cores meanwhile`
    + (r.heldByClient ? ` (${r.heldByClient} worker processes were held stopped by the client's share)` : '')));
  const ratios = withClient.map((r, i) => 100 * r.rate / ((alone[i].rate + alone[i + 1].rate) / 2));
  withClient.forEach((r, i) => console.log(`  with client ${i + 1}: ${mbps(r.rate)} MB/s = ${pct(ratios[i])} of the alone rounds beside it;`
    + ` workers before it ${r.idleCores.toFixed(2)} cores alone, during it ${r.workerCores.toFixed(2)} cores,`
    + ` workers ${r.workers} (min/median/max), median runnable ${r.runnable}, present in ${(100 * r.samplesWithWorkers).toFixed(0)} % of samples;`
    + ` client's other processes ${r.restCores.toFixed(2)} cores, service ${r.serviceCores.toFixed(2)} cores`));
  console.log(`foreground rate alone (min / median / max): ${spread(alone.map((r) => r.rate), mbps)} MB/s;`
    + ` with the client: ${spread(withClient.map((r) => r.rate), mbps)} MB/s`);
  // Less noisy than the rates on a shared machine: what the client took
  // from the program while it wanted every processor.
  const taken = withClient.map((r) => 100 * (r.workerCores + r.restCores) / ONLINE_PROCESSORS);
  console.log(`the client's processes (workers and the rest) during the rounds with it, as a share of the machine`
    + ` (min / median / max): ${spread(taken, pct)}`);
  const verdict = median(ratios) >= GOAL ? 'meets' : 'MISSES';
  console.log(`foreground rate with the client as a share of its rate alone (min / median / max): ${spread(ratios, pct)};`
    + ` goal >= ${GOAL} %: median ${verdict} it`);
  console.log(`tasks: ${feed.leased} leased${feed.refused ? ` (${feed.refused} pulls refused)` : ''},`
    + ` ${final.ok} done and submitted, ${final.failed} failed`
    + (final.failed ? ` (${Object.entries(final.errors).map(([m, n]) => `${m} x${n}`).join('; ')})` : '')
    + `; the page's own pulls ran beside them`);
} finally {
  await feed.pause().catch(() => {});
  await run.stop();
}
