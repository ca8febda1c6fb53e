// What the task-pipeline UI tests share: the tasks tab opened on a paused
// clock, and readers of the queue, the log and the table.
import { CLOCK_START } from './harness.mjs';
import { installHost } from './executor-helpers.mjs';

export const norm = (s) => s.replace(/\s+/g, ' ').trim();

// The rig pauses its clock at the very time it installed it, which fails when
// the installed clock has already moved on by a millisecond; pausing a minute
// later, before the page is opened, leaves no such race.
export const START = CLOCK_START + 60000;

export async function openTasks(rig, t) {
  const session = await rig.open(t, { clock: { paused: false }, navigate: false });
  await session.page.clock.pauseAt(START);
  await session.goto();
  await session.page.evaluate(() => { showPage('main-page'); switchTab('tasks'); });
  return session;
}

// An analysis of two numbers, run by the scripted host of twoSecondHost: it
// answers 2000 ms of page time after the start, having measured 2 s of work,
// so the task finishes on the page clock alone.
export const TWO_SECONDS = { type: 'data_analysis', data: { dataset: [2, 1] } };
export const TWO_NUMBERS = { count: 2, sum: 3, mean: 1.5, median: 2, stdDev: 0.5, min: 1, max: 2, variance: 0.25, analyzed: true };

/** The scripted host for TWO_SECONDS tasks; `runs` adds answers for other types. */
export function twoSecondHost(page, runs = {}) {
  return installHost(page, { runs: { data_analysis: { result: TWO_NUMBERS, seconds: 2, afterMs: 2000 }, ...runs } });
}

export function counts(page) {
  return page.evaluate(() => {
    const q = window.globalTaskQueue;
    return {
      running: q.getRunningTasks().length,
      waiting: q.getWaitingTasks().length,
      completed: q.getCompletedCount(),
      failed: q.getFailedCount(),
    };
  });
}

export function finishedCount(page, n) {
  return page.waitForFunction((want) => {
    const q = window.globalTaskQueue;
    return q.getCompletedCount() + q.getFailedCount() >= want;
  }, n);
}

// Waits in real time for something the page reports outside its clock.
export async function until(condition, what = 'condition') {
  for (let i = 0; i < 400; i += 1) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`gave up waiting for ${what}`);
}

export function taskLogs(page) {
  return page.evaluate(() => logs
    .filter((l) => /^(开始执行任务|任务完成|任务失败): /.test(l.message))
    .map((l) => [l.level, l.message]));
}

export function queueTasks(page, tasks) {
  return page.evaluate((list) => {
    list.forEach((task) => window.globalTaskQueue.addTask(task));
    processPendingTasks();
  }, tasks);
}

// Local time of day as the page shows it, from the page's own time zone.
export async function timeOfDay(page, ms) {
  const offsetMinutes = await page.evaluate((at) => new Date(at).getTimezoneOffset(), ms);
  const d = new Date(ms - offsetMinutes * 60000);
  return [d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// Records [task key, running count] right after every start, in window.starts.
export function recordStarts(page) {
  return page.evaluate(() => {
    const q = window.globalTaskQueue;
    const move = q.moveToRunning.bind(q);
    window.starts = [];
    q.moveToRunning = (key) => {
      const task = move(key);
      window.starts.push([key, q.getRunningTasks().length]);
      return task;
    };
  });
}

export function tableRows(page) {
  return page.$$eval('#all-tasks-table tbody tr', (rows) => rows.map((row) =>
    [...row.cells].map((cell) => cell.textContent)));
}
