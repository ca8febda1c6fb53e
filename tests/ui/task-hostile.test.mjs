// Tasks as a careless or hostile service hands them out: fields holding any
// JSON value, and pulls far larger than the service's own limit. Nothing one
// task holds may stop the pull, the processing loop or the tasks tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openMachine, runSettled, until, logLines } from './core-helpers.mjs';
import { installHostBeforeLoad } from './executor-helpers.mjs';

const rig = useRig();

const SESSION = { token: 'tok-1', user: { username: 'node' }, nodeId: 'node-1' };

// A restored session whose page pulls with its own timer: the first pull gets
// `firstPull`, later ones `laterPull`.
const NO_TASKS = { json: { success: true, data: [] } };

async function openRestored(t, { firstPull = NO_TASKS, laterPull = NO_TASKS, beforeLoad } = {}) {
  const session = await openMachine(rig, t, {
    navigate: false,
    storage: SESSION,
    beforeLoad: async (page) => {
      // The client's host runs each task in 2000 ms of page time.
      await installHostBeforeLoad(page, { run: { result: { computed: true }, seconds: 2, afterMs: 2000 } });
      if (beforeLoad) await beforeLoad(page);
    },
  });
  const { service } = session;
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
  // The automation service of a restored session pulls on a route of its own.
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
  service.reply('GET', '/compute/tasks/pull', firstPull);
  service.replyAlways('GET', '/compute/tasks/pull', laterPull);
  service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
  await session.goto();
  return session;
}

function pullReply(text) {
  return { status: 200, headers: { 'Content-Type': 'application/json' }, body: text };
}

test('a pulled task that cannot be drawn is queued, run and submitted with the rest, by the pull timer', async (t) => {
  const cases = [
    {
      what: 'a start time that is no date',
      reply: '{"success":true,"data":[{"id":"bad-1","task_type":"x","startTime":"not a date"},{"id":"good-1","task_type":"x"}]}',
      submitted: ['bad-1', 'good-1'],
      queued: ['任务加入队列: bad-1 (x)', '任务加入队列: good-1 (x)'],
    },
    {
      what: 'an id and types that are no text',
      reply: '{"success":true,"data":[{"id":{"toString":1},"task_type":[[{}]]},{"id":"good-2","task_type":{}}]}',
      // An id that is no text names nothing to the service: that task fails, the next runs.
      submitted: ['good-2'],
      queued: ['任务加入队列: - (-)', '任务加入队列: good-2 (-)'],
    },
    {
      what: 'a tasks view whose every redraw throws',
      reply: '{"success":true,"data":[{"id":"good-3","task_type":"x"},{"id":"good-4","task_type":"x"}]}',
      submitted: ['good-3', 'good-4'],
      queued: ['任务加入队列: good-3 (x)', '任务加入队列: good-4 (x)'],
      beforeLoad: (page) => page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
          window.updateTaskDisplay = () => { throw new Error('view broken'); };
        });
      }),
    },
  ];
  for (const c of cases) {
    const { page, service } = await openRestored(t, { laterPull: pullReply(c.reply), beforeLoad: c.beforeLoad });
    // The first pull, at once, is empty; the timer's pull 30 s later brings the tasks.
    await service.waitForRequest({ method: 'GET', path: '/compute/tasks/pull' });
    await runSettled(page, 30000);
    await service.waitForRequest({ method: 'GET', path: '/compute/tasks/pull' }, { nth: 2 });
    await until(page, () => window.globalTaskQueue.getRunningTasks().length === 1, undefined,
      { what: `the first task running (${c.what})`, limit: 5000 });
    // The pull's loop runs one task at a time at first.
    for (const done of [1, 2]) {
      await runSettled(page, 2000);
      await until(page, (n) => window.globalTaskQueue.getCompletedTasks().length + window.globalTaskQueue.getFailedTasks().length >= n, done,
        { what: `${done} task(s) completed (${c.what})`, limit: 5000 });
    }

    const submitted = service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id);
    assert.deepEqual(submitted, c.submitted, c.what);
    const lines = (await logLines(page)).map(([, message]) => message);
    assert.deepEqual(lines.filter((m) => m.startsWith('任务加入队列: ')), c.queued, c.what);
    assert.equal(lines.filter((m) => m.startsWith('拉取任务失败')).length, 0, c.what);
    assert.equal(await page.textContent('#completed-tasks'), String(c.submitted.length), c.what);
  }
});

const HUGE = 'y'.repeat(1_000_000);
const CUT = `${'y'.repeat(200)}…`;

// One waiting task per value, with that value as its id, type, reward, start
// and end time; what the table, the waiting card and the detail window show.
const HOSTILE = [
  { json: 'null', id: 'N/A', type: '未知', reward: '0.0000 ZEQ', card: '- #N/A', detail: ['-', '-', '0.0000 ZEQ'], runningTime: '0秒' },
  { json: 'true', id: 'N/A', type: '-', reward: '-', card: '- #N/A', detail: ['-', '-', '-'], runningTime: '-' },
  { json: '[]', id: 'N/A', type: '-', reward: '-', card: '- #N/A', detail: ['-', '-', '-'], runningTime: '-' },
  { json: '[[{}]]', id: 'N/A', type: '-', reward: '-', card: '- #N/A', detail: ['-', '-', '-'], runningTime: '-' },
  { json: '{}', id: 'N/A', type: '-', reward: '-', card: '- #N/A', detail: ['-', '-', '-'], runningTime: '-' },
  { json: '{"toString":1,"valueOf":1}', id: 'N/A', type: '-', reward: '-', card: '- #N/A', detail: ['-', '-', '-'], runningTime: '-' },
  {
    json: '"not a date"', id: 'not a date', type: 'not a date', reward: 'not a date ZEQ', card: 'not a date #not a da',
    detail: ['not a date', 'not a date', 'not a date ZEQ'], runningTime: '-',
  },
  { json: '1e300', id: '1e+300', type: '1e+300', reward: '1e+300 ZEQ', card: '1e+300 #1e+300', detail: ['1e+300', '1e+300', '1e+300 ZEQ'], runningTime: '-' },
  {
    json: JSON.stringify(HUGE), id: 'y'.repeat(16), type: CUT, reward: `${CUT} ZEQ`, card: `${CUT} #yyyyyyyy`,
    detail: [CUT, CUT, `${CUT} ZEQ`], runningTime: '-',
  },
];

function tableRows(page) {
  return page.$$eval('#all-tasks-table tbody tr', (rows) => rows.map((row) =>
    [...row.cells].slice(0, 6).map((cell) => cell.textContent)));
}

test('any JSON value in a drawn field is drawn as text or "-" in the table, the cards and the detail window', async (t) => {
  const { page } = await rig.open(t, { clock: true });
  await page.evaluate((list) => {
    showPage('main-page');
    switchTab('tasks');
    const q = window.globalTaskQueue;
    for (const text of list) {
      const value = JSON.parse(text);
      q.addTask({ id: value, task_type: value, reward: value, startTime: value, endTime: value });
    }
    refreshTaskList();
  }, HOSTILE.map((c) => c.json));

  const rows = await tableRows(page);
  assert.deepEqual(rows, HOSTILE.map((c) => [`${c.id}...`, c.type, '等待中', '-', '-', c.reward]));
  const cards = await page.$$eval('#waiting-tasks-list .task-waiting-row', (els) => els.map((e) =>
    [...e.querySelectorAll('span, .task-waiting-reward')].map((s) => s.textContent)));
  assert.deepEqual(cards, HOSTILE.map((c, i) => [`队列位置: ${i + 1}`, c.card, `预计收益: ${c.reward}`]));

  for (const [i, c] of HOSTILE.entries()) {
    await page.locator('#all-tasks-table tbody tr').nth(i).locator('button').click();
    const overlay = page.locator('.task-detail-overlay');
    const detail = await overlay.locator('.task-detail-row').evaluateAll((els) => els.map((e) => e.lastElementChild.textContent));
    assert.deepEqual(detail, [c.detail[0], c.detail[1], 'waiting', '-', c.detail[2]], c.json.slice(0, 30));
    await overlay.locator('button').click();
  }

  // Searching reads the same fields.
  await page.fill('#task-search', 'YYY');
  assert.deepEqual((await tableRows(page)).map((r) => r[1]), [CUT]);
  await page.fill('#task-search', '');

  // Running, each task's start is its own again; its end is still the service's.
  await page.evaluate(() => {
    const q = window.globalTaskQueue;
    for (const task of q.getWaitingTasks().slice()) q.moveToRunning(TaskQueue.keyOf(task));
    updateTaskDisplay();
  });
  const running = await page.$$eval('#running-tasks-list .task-running-card', (els) => els.map((e) =>
    [e.querySelector('.task-running-title').textContent, e.querySelector('.task-running-time').textContent]));
  assert.deepEqual(running, HOSTILE.map((c) => [c.card, `运行时长: ${c.runningTime}`]));
  assert.equal(await page.locator('.injected').count(), 0);
  assert.ok((await page.evaluate(() => document.getElementById('all-tasks-table').textContent.length)) < 20000,
    'no cell holds the megabyte');
});

test('formatDuration draws "-" for anything that is not a finite number of milliseconds', async (t) => {
  const { page } = await rig.open(t);
  const got = await page.evaluate(() => [NaN, Infinity, null, undefined, '5000', [], {}].map((v) => formatDuration(v)));
  assert.deepEqual(got, Array(7).fill('-'));
});

test('a pull of 20 000 tasks queues 200 and says how many it dropped; the lists draw 100 waiting rows and a note', async (t) => {
  const tasks = Array.from({ length: 20000 }, (_, i) => ({ id: `t-${String(i).padStart(5, '0')}`, task_type: 'compute' }));
  const { page } = await openRestored(t, { firstPull: { json: { success: true, data: tasks } } });
  await until(page, () => logs.some((l) => l.message === '拉取到 20000 个任务'), undefined, { what: 'the pull' });
  await until(page, () => window.globalTaskQueue.getRunningTasks().length === 1, undefined, { what: 'the first task running' });

  const queued = await page.evaluate(() => {
    const q = window.globalTaskQueue;
    return [...q.getRunningTasks(), ...q.getWaitingTasks()].map((task) => task.id);
  });
  assert.deepEqual(queued, tasks.slice(0, 200).map((task) => task.id));
  const lines = await logLines(page);
  assert.deepEqual(lines.find(([, m]) => m.startsWith('单次拉取')), ['WARN', '单次拉取最多加入 200 个任务，已丢弃 19800 个']);
  assert.equal(lines.filter(([, m]) => m.startsWith('任务加入队列: ')).length, 200);

  await page.evaluate(() => { showPage('main-page'); switchTab('tasks'); refreshTaskList(); });
  const waitingList = await page.evaluate(() => {
    const list = document.getElementById('waiting-tasks-list');
    return {
      rows: [...list.querySelectorAll('.task-waiting-row')].map((r) => r.querySelector('span').textContent),
      note: list.querySelector('.task-table-note')?.textContent,
    };
  });
  assert.equal(waitingList.rows.length, 100);
  assert.deepEqual([waitingList.rows[0], waitingList.rows[99]], ['队列位置: 1', '队列位置: 100']);
  assert.equal(waitingList.note, '仅显示前 100 个等待中的任务（共 199 个）');
  assert.equal(await page.textContent('#waiting-count'), '199');

  const table = await page.evaluate(() => ({
    statuses: [...document.querySelectorAll('#all-tasks-table tbody tr')].map((tr) => tr.cells[2].textContent),
    notes: [...document.querySelectorAll('#all-tasks-table .task-table-note')].map((n) => n.textContent),
  }));
  assert.deepEqual(table.statuses, ['运行中', ...Array(100).fill('等待中')]);
  assert.deepEqual(table.notes, ['仅显示前 100 个等待中的任务（共 199 个）']);
});
