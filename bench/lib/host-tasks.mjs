// What the benchmarks of the host's task work share: tasks leased from the
// reference service for the page's own node and handed to the page's
// executor (window.executeRealTask, so they run, are submitted and booked as
// pulled tasks are), the client's worker processes and the processor time
// they used, read from /proc, and a way to take everything the benchmark
// started off the processor for a while.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { sleep, waitFor } from '../../tests/e2e/harness.mjs';
import { processTree } from './client-run.mjs';

const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// The processors the client divides its processor share by: the worker
// runner counts the online ones (std::thread::hardware_concurrency), not the
// page's navigator.hardwareConcurrency, which WebKit caps.
export const ONLINE_PROCESSORS = Number(execFileSync('getconf', ['_NPROCESSORS_ONLN']).toString().trim());

// Fields of /proc/<pid>/stat after the command name: state, and the
// processor ticks of the process itself and of its children it has reaped.
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return {
      state: fields[0],
      own: Number(fields[11]) + Number(fields[12]),
      reaped: Number(fields[13]) + Number(fields[14]),
    };
  } catch {
    return null;
  }
}

function modeOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1];
  } catch {
    return undefined;
  }
}

const isWorker = (pid) => modeOf(pid) === '--worker';

// The launcher the client starts its workers through; their parent.
function launcherPids(clientPid) {
  return processTree(clientPid).filter((p) => p.ppid === clientPid && modeOf(p.pid) === '--worker-launcher').map((p) => p.pid);
}

// The client's worker processes, live now (started in worker mode by the
// client's launcher).
export function workerPids(clientPid) {
  const launchers = new Set(launcherPids(clientPid));
  return processTree(clientPid).filter((p) => launchers.has(p.ppid) && isWorker(p.pid)).map((p) => p.pid);
}

// Processor seconds all the client's workers have used so far, those that
// have ended included: a worker's time moves into its launcher's
// reaped-children figure when the launcher waits for it (and a launcher's
// into the client's, should it end), so the sum never loses a worker that
// ends between two readings. Parents are read first: a worker reaped in
// between is then missed once rather than counted twice. (The web view's
// helper processes are children of the client too, but live as long as it
// does, so they never reach that figure.)
export function workersCpuSeconds(clientPid) {
  const client = statFields(clientPid);
  if (!client) throw new Error(`client ${clientPid} is gone`);
  let ticks = client.reaped;
  for (const pid of launcherPids(clientPid)) ticks += statFields(pid)?.reaped ?? 0;
  for (const pid of workerPids(clientPid)) ticks += statFields(pid)?.own ?? 0;
  return ticks / TICKS_PER_SECOND;
}

// Processor seconds the client's other processes (the program itself, its
// web and network processes) have used so far: they live as long as it does.
export function clientOwnCpuSeconds(clientPid) {
  const workers = new Set(workerPids(clientPid));
  const own = processTree(clientPid).filter((p) => !workers.has(p.pid) && !workers.has(p.ppid));
  return own.reduce((sum, p) => sum + p.ticks, 0) / TICKS_PER_SECOND;
}

// How many workers exist, how many of them are running or waiting for a
// processor (state R) and how many are stopped (T, the processor share's
// pause) right now.
export function workerStates(clientPid) {
  const pids = workerPids(clientPid);
  const states = pids.map((pid) => statFields(pid)?.state);
  return {
    workers: pids.length,
    runnable: states.filter((s) => s === 'R').length,
    stopped: states.filter((s) => s === 'T').length,
  };
}

// Stops (SIGSTOP) every process this benchmark has started, the client, its
// web view and workers, the service, Xvfb and the WebDriver server, so that
// a peer measurement sees the machine without them; `thaw` lets them go on.
// The client goes first, so that its worker runner cannot move while the
// rest is stopped; a worker the runner itself holds stopped (its processor
// share) is left stopped when thawing, or the runner, which thinks it
// stopped, would never stop it again.
export async function freezeEverythingStarted() {
  const started = () => processTree(process.pid).filter((p) => p.pid !== process.pid);
  const stopped = [];
  const stop = (pid) => {
    try {
      process.kill(pid, 'SIGSTOP');
      stopped.push(pid);
    } catch {
      // ended meanwhile
    }
  };
  const clients = started().filter((p) => p.name === 'zeq-edge-dorvan' && !isWorker(p.pid));
  for (const p of clients) stop(p.pid);
  // A stop takes effect on the way back from the kernel; the runner's own
  // signals, sent just before, land by then too.
  await waitFor(() => clients.every((p) => ['T', undefined].includes(statFields(p.pid)?.state)),
    { timeout: 5000, interval: 10, what: 'the client to stop' });
  // Listed only now: a worker the client started a moment ago is included.
  let heldByClient = 0;
  for (const p of started()) {
    if (stopped.includes(p.pid)) continue;
    if (statFields(p.pid)?.state === 'T') heldByClient += 1;
    else stop(p.pid);
  }
  return {
    heldByClient,
    thaw() {
      // The client last: its runner finds its workers as it left them.
      for (const pid of [...stopped].reverse()) {
        try {
          process.kill(pid, 'SIGCONT');
        } catch {
          // ended meanwhile
        }
      }
    },
  };
}

// Runs tasks in the page as the automation route does, keeping `target` of
// them in hand: a pool of leased tasks lives in the page, and a task that
// ends starts the next one from the page at once, with no round trip to the
// benchmark. Counts outcomes, the most in hand at once, and failures by type
// and message.
const PAGE_RUNNER = `if (!window.__benchRunner) {
  const r = { pool: [], target: 0, running: 0, started: 0, ok: 0, failed: 0, mostRunning: 0, errors: {} };
  r.pump = function () {
    while (r.running < r.target && r.pool.length > 0) {
      const task = r.pool.shift();
      r.running += 1;
      r.started += 1;
      r.mostRunning = Math.max(r.mostRunning, r.running);
      window.executeRealTask(task).then(function () { r.ok += 1; }, function (error) {
        r.failed += 1;
        const message = task.type + ': ' + String(error && error.message !== undefined ? error.message : error);
        r.errors[message] = (r.errors[message] || 0) + 1;
      }).finally(function () { r.running -= 1; r.pump(); });
    }
  };
  window.__benchRunner = r;
}
const r = window.__benchRunner;
const change = arguments[0] || {};
if (Array.isArray(change.add)) r.pool.push.apply(r.pool, change.add);
if (typeof change.target === 'number') r.target = change.target;
if (change.resetMost) r.mostRunning = r.running;
r.pump();
return { pool: r.pool.length, target: r.target, running: r.running, started: r.started, ok: r.ok, failed: r.failed,
  mostRunning: r.mostRunning, errors: r.errors };`;

export class TaskFeed {
  // `run`: a signed-in client (startSignedInClient). `poolSize`: leased tasks
  // kept waiting in the page, so that one ending never waits for a lease.
  constructor(run, { poolSize = 6 } = {}) {
    this.run = run;
    this.poolSize = poolSize;
    this.leased = 0;
    this.refused = 0;
    this.ticking = null;
  }

  async page(change) {
    return this.run.driver.execute(PAGE_RUNNER, change || {});
  }

  // The page registers its node as it signs in; pulls name that node, for a
  // result is only taken from the node that holds the task.
  async ready() {
    this.token = await this.run.driver.execute('return localStorage.getItem("token")');
    this.nodeId = await waitFor(() => this.run.driver.execute('return localStorage.getItem("nodeId")'),
      { timeout: 30000, what: 'the page\'s node id' });
    await waitFor(async () => (await this.lease(1)) !== null, { timeout: 30000, what: 'a first lease for the page\'s node' });
    // Pulls before the node was registered do not count as refusals.
    this.refused = 0;
    return this;
  }

  // Leases up to `count` tasks and puts them into the page's pool; null when
  // the service refused the pull. A node holds at most 20 tasks, so a pull
  // may bring fewer than asked for.
  async lease(count) {
    const pulled = await this.run.service.call('POST', '/compute/tasks/pull',
      { token: this.token, body: { nodeId: this.nodeId, maxTasks: Math.min(10, count) } });
    if (pulled.status !== 200 || !pulled.body?.data) {
      this.refused += 1;
      return null;
    }
    const tasks = pulled.body.data.tasks || [];
    this.leased += tasks.length;
    this.last = await this.page({ add: tasks });
    return tasks.length;
  }

  // Tops the page's pool up and returns the runner's figures.
  async tick() {
    const state = await this.page();
    if (state.pool < this.poolSize) {
      const got = await this.lease(this.poolSize - state.pool);
      if (got) return this.last;
    }
    return state;
  }

  setTarget(target, { resetMost = false } = {}) {
    return this.page({ target, resetMost });
  }

  // Keeps the pool topped up every `intervalMs` until `pause`; the last
  // failure to, if any, is kept in `error`.
  start(intervalMs = 500) {
    if (this.ticking) return;
    this.looping = true;
    this.ticking = (async () => {
      while (this.looping) {
        try {
          this.state = await this.tick();
        } catch (error) {
          this.error = error;
        }
        await sleep(intervalMs);
      }
    })();
  }

  async pause() {
    this.looping = false;
    await this.ticking;
    this.ticking = null;
  }
}

// Processor cores the workers kept busy over `seconds`, measured now.
export async function workerCores(clientPid, seconds) {
  const before = workersCpuSeconds(clientPid);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  return (workersCpuSeconds(clientPid) - before) / wall;
}
