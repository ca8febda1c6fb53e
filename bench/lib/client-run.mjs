// What the real-host benchmarks share: the client under Xvfb, signed in against
// the reference service through its own page, and the processor time and
// memory of its whole process tree (the program, its web and network
// processes) read from /proc.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

import { Driver, makeProfile, startDisplay } from '../../tests/e2e/harness.mjs';
import { builtServicePort, startService } from '../../tests/e2e/service.mjs';

const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// /proc/<pid>/stat: the command name is in parentheses and may hold spaces, so
// the fields are counted from the closing one.
function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const name = text.slice(text.indexOf('(') + 1, close);
    const fields = text.slice(close + 2).split(' ');
    // fields[0] is state (field 3): ppid is field 4, utime 14, stime 15.
    return { pid, name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;  // the process ended between the listing and the read
  }
}

// The process and all its descendants, as live now.
export function processTree(rootPid) {
  const stats = readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(Number).map(readStat).filter(Boolean);
  const children = new Map();
  for (const stat of stats) {
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(stat);
  }
  const root = stats.find((stat) => stat.pid === rootPid);
  if (!root) return [];
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i].pid) || []));
  return tree;
}

// Processor seconds (user + system) per live process of the tree.
export function cpuSnapshot(rootPid) {
  return new Map(processTree(rootPid).map((stat) => [stat.pid, { name: stat.name, seconds: stat.ticks / TICKS_PER_SECOND }]));
}

// Processor seconds the tree spent between two snapshots. A process born in
// between counts from zero; one that ended in between is lost, which the
// caller sees as a change in the process list.
export function cpuSpent(before, after) {
  let total = 0;
  const byName = {};
  for (const [pid, now] of after) {
    const spent = now.seconds - (before.get(pid)?.seconds ?? 0);
    total += spent;
    byName[now.name] = (byName[now.name] || 0) + spent;
  }
  return { total, byName };
}

function statusKiB(pid, field) {
  try {
    const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Private memory (clean + dirty) of one process, in KiB.
function privateKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    let sum = 0;
    for (const match of text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) sum += Number(match[1]);
    return sum;
  } catch {
    return 0;
  }
}

// Resident memory of the tree and of each process, in KiB.
export function memorySnapshot(rootPid) {
  const processes = processTree(rootPid).map((stat) => ({
    pid: stat.pid,
    name: stat.name,
    rss: statusKiB(stat.pid, 'VmRSS'),
    private: privateKiB(stat.pid),
  }));
  return { rss: processes.reduce((sum, p) => sum + p.rss, 0), processes };
}

// What a long-running page holds: its element count, the task queue's
// lists and the log. Gives { error } when the page does not answer.
const PAGE_STATE = `const q = window.globalTaskQueue;
  const length = (list) => Array.isArray(list) ? list.length : -1;
  return {
    elements: document.getElementsByTagName('*').length,
    waiting: length(q && q.getWaitingTasks()),
    running: length(q && q.getRunningTasks()),
    completed: length(q && q.getCompletedTasks()),
    completedCount: q && q.getCompletedCount ? q.getCompletedCount() : -1,
    failed: length(q && q.getFailedTasks()),
    logs: Array.isArray(window.logs) ? window.logs.length : -1,
    done: document.getElementById('completed-tasks').textContent,
  }`;

export function pageState(driver) {
  return driver.execute(PAGE_STATE).catch((error) => ({ error: error.message }));
}

const visible = (id) => `const el = document.getElementById(${JSON.stringify(id)});
  return !!el && getComputedStyle(el).display !== 'none'`;

// Xvfb, the reference service and one client signed in on its dashboard.
// Needs the service port the client was built for: run it in a private
// network namespace (scripts/isolated). `settings` are saved as the page's
// appSettings before signing in, so the session's loops start with them;
// `service`: options for startService (more arguments, running in the
// background).
export async function startSignedInClient({ env = {}, settings = null, service: serviceOptions = null } = {}) {
  if (!builtServicePort()) throw new Error('the client was built for a remote service; these benchmarks need a local one');
  const screen = await startDisplay();
  const service = await startService(serviceOptions ?? {});
  const profile = await makeProfile();
  const driver = await Driver.start(screen.display, profile, { env });
  const run = {
    screen,
    service,
    driver,
    async stop() {
      await driver.stop().catch(() => {});
      await service.stop().catch(() => {});
      await screen.stop().catch(() => {});
      await profile.dispose().catch(() => {});
    },
  };
  try {
    await driver.waitForScript(visible('login-page'), { timeout: 30000, what: 'the sign-in page' });
    if (settings) await driver.execute('localStorage.setItem("appSettings", JSON.stringify(arguments[0]))', settings);
    await driver.type('#email', service.email);
    await driver.type('#password', service.password);
    await driver.click('#login-btn');
    await driver.waitForScript(visible('main-page'), { timeout: 30000, what: 'the main page' });
    run.pid = await driver.clientPid();
    return run;
  } catch (error) {
    await run.stop();
    throw error;
  }
}
