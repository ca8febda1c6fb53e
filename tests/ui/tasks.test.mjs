// The tasks tab and the task detail window, the queue's bounded record of
// finished tasks, and the task modules offered to page scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import * as tasks from './tasks-helpers.mjs';

const rig = useRig();
const openTasks = (t) => tasks.openTasks(rig, t);
const { norm, START, TWO_SECONDS, counts, finishedCount, until, taskLogs, queueTasks, timeOfDay,
  recordStarts, tableRows } = tasks;

test('the tasks pane shows counts, running cards, queue positions and the table, running before waiting', async (t) => {
  const { page } = await openTasks(t);
  assert.deepEqual(await page.$$eval('#tasks-tab .task-list-empty', (els) => els.map((e) => e.textContent)),
    ['暂无运行中的任务', '暂无等待中的任务']);
  assert.equal(norm(await page.innerText('#all-tasks-table')), '📭 暂无任务');

  await page.evaluate(() => {
    const q = window.globalTaskQueue;
    q.addTask({ id: 'abc', task_type: 'ai_inference', reward: '1.2500' });
    q.addTask({ id: '0123456789abcdefXYZ', type: 'hash_calculation' });
    q.addTask({ id: 'run-1', task_type: 'compute', reward: 0.5 });
    q.addTask({ id: 'done-1' });
    q.addTask({ id: 'fail-1', task_type: 'video_encoding' });
    q.moveToRunning('run-1');
    q.moveToRunning('done-1');
    q.moveToCompleted('done-1', {});
  });
  // The failed task ends later, so the newest-first table lists it first.
  await page.clock.runFor(1000);
  await page.evaluate(() => {
    window.globalTaskQueue.moveToRunning('fail-1');
    window.globalTaskQueue.moveToFailed('fail-1', '任务超时');
  });
  // The pane's own refresh button redraws and says so in the log.
  await page.click('#tasks-tab button:has-text("🔄 刷新")');

  const countsShown = await page.evaluate(() => ['running-count', 'waiting-count', 'completed-count', 'failed-count']
    .map((id) => document.getElementById(id).textContent));
  assert.deepEqual(countsShown, ['1', '2', '1', '1']);
  assert.equal(norm(await page.textContent('#running-tasks-list .task-running-title')), 'compute #run-1');
  assert.deepEqual(await page.$$eval('#waiting-tasks-list .task-waiting-row', (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim())), [
    '队列位置: 1 ai_inference #abc 预计收益: 1.2500 ZEQ',
    '队列位置: 2 hash_calculation #01234567 预计收益: 0.0000 ZEQ',
  ]);
  const rows = await tableRows(page);
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[5], r[6]]), [
    ['run-1...', 'compute', '运行中', '0.5 ZEQ', '查看'],
    ['abc...', 'ai_inference', '等待中', '1.2500 ZEQ', '查看'],
    ['0123456789abcdef...', 'hash_calculation', '等待中', '0.0000 ZEQ', '查看'],
    ['fail-1...', 'video_encoding', '失败', '0.0000 ZEQ', '查看'],
    ['done-1...', '未知', '已完成', '0.0000 ZEQ', '查看'],
  ]);
  assert.deepEqual(rows.slice(1, 3).map((r) => [r[3], r[4]]), [['-', '-'], ['-', '-']]);
  const pills = await page.$$eval('#all-tasks-table .task-status-pill', (els) => els.map((e) => {
    const style = getComputedStyle(e);
    // Colours by class: an inline style on every pill of every redraw is
    // memory the host's engine keeps.
    return [e.textContent, style.color, style.backgroundColor, e.getAttribute('style')];
  }));
  assert.deepEqual(pills.map((p) => p.slice(1)), [
    ['rgb(59, 130, 246)', 'rgba(59, 130, 246, 0.125)', null],
    ['rgb(245, 158, 11)', 'rgba(245, 158, 11, 0.125)', null],
    ['rgb(245, 158, 11)', 'rgba(245, 158, 11, 0.125)', null],
    ['rgb(239, 68, 68)', 'rgba(239, 68, 68, 0.125)', null],
    ['rgb(16, 185, 129)', 'rgba(16, 185, 129, 0.125)', null],
  ]);
  assert.deepEqual((await page.evaluate(() => logs.map((l) => [l.level, l.message]))).at(-1), ['INFO', '任务列表已刷新']);
});

test('values with markup from the service are shown as text in the cards, the table and the detail window', async (t) => {
  const { page } = await openTasks(t);
  const task = {
    id: '<img src=x onerror="window.injected=1">',
    task_type: '<b class="injected">类型</b>',
    reward: '<i class="injected">9</i>',
  };
  await page.evaluate((record) => {
    const q = window.globalTaskQueue;
    q.addTask(record);
    q.addTask({ ...record });
    q.moveToRunning(record.id);
    updateTaskDisplay();
  }, task);
  assert.equal(norm(await page.textContent('#running-tasks-list .task-running-title')),
    `${task.task_type} #${task.id.slice(0, 8)}`);
  assert.match(await page.textContent('#waiting-tasks-list'), /预计收益: <i class="injected">9<\/i> ZEQ/);
  const rows = await tableRows(page);
  assert.deepEqual(rows[0].slice(0, 2), [`${task.id.slice(0, 16)}...`, task.task_type]);
  assert.equal(rows[0][5], `${task.reward} ZEQ`);

  await page.click('#all-tasks-table tbody tr:first-child button');
  const values = await page.$$eval('.task-detail-overlay .task-detail-row', (els) => els.map((e) =>
    [...e.children].map((c) => c.textContent)));
  assert.deepEqual(values.map((v) => v[0]), ['任务ID:', '类型:', '状态:', '开始时间:', '预计收益:']);
  assert.deepEqual(values.map((v) => v[1]).filter((v, i) => i !== 3),
    [task.id, task.task_type, 'running', `${task.reward} ZEQ`]);
  assert.equal(await page.locator('#tasks-tab img, #tasks-tab .injected, .task-detail-overlay img, .task-detail-overlay .injected').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test('the detail window opens per click, shows the record, and closes by its button or a click outside the card', async (t) => {
  const { page } = await openTasks(t);
  await page.evaluate(() => {
    const q = window.globalTaskQueue;
    q.addTask({ id: 'task-42', type: 'data_analysis', reward: '0.1234' });
    q.moveToRunning('task-42');
    updateTaskDisplay();
  });
  const overlays = page.locator('.task-detail-overlay');
  const view = page.locator('#all-tasks-table button:has-text("查看")');
  await view.click();
  assert.equal(await overlays.count(), 1);
  const rows = await overlays.locator('.task-detail-row').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent)));
  const startText = await page.evaluate((at) => new Date(at).toLocaleString('zh-CN'), START);
  assert.deepEqual(rows, [
    ['任务ID:', 'task-42'], ['类型:', 'data_analysis'], ['状态:', 'running'],
    ['开始时间:', startText], ['预计收益:', '0.1234 ZEQ'],
  ]);
  assert.equal(await overlays.locator('.status-badge.status-running').count(), 1);
  const look = await overlays.evaluate((e) => {
    const s = getComputedStyle(e);
    return [s.position, s.zIndex, s.backgroundColor];
  });
  assert.deepEqual(look, ['fixed', '9999', 'rgba(0, 0, 0, 0.5)']);

  // A click inside the card keeps it open; the close button closes it.
  await overlays.locator('h3').click();
  assert.equal(await overlays.count(), 1);
  await overlays.locator('button:has-text("关闭")').click();
  assert.equal(await overlays.count(), 0);

  // Each click opens a window of its own; a click on the dimmed area closes the top one.
  await page.evaluate(() => document.querySelector('#all-tasks-table tbody button').click());
  await page.evaluate(() => document.querySelector('#all-tasks-table tbody button').click());
  assert.equal(await overlays.count(), 2);
  await page.mouse.click(10, 10);
  assert.equal(await overlays.count(), 1);

  // viewTaskDetail also takes the record as JSON text; text that is not a record is logged, not shown.
  await page.evaluate(() => viewTaskDetail(JSON.stringify({ id: 'from-json', status: 'waiting' })));
  assert.equal(await overlays.count(), 2);
  assert.equal(await overlays.last().locator('.task-detail-id').textContent(), 'from-json');
  await page.evaluate(() => viewTaskDetail('{not json'));
  assert.equal(await overlays.count(), 2);
  const last = await page.evaluate(() => logs.at(-1));
  assert.equal(last.level, 'ERROR');
  assert.match(last.message, /^无法打开任务详情: /);
});

// 1000 completed and 50 failed tasks finishing interleaved, plus two running
// and three waiting ones.
async function longRun(page) {
  await page.evaluate((start) => {
    const q = window.globalTaskQueue;
    for (let i = 0; i < 1050; i += 1) {
      const failing = i % 21 === 20;
      const id = `${failing ? 'fail' : 'done'}-${String(i).padStart(4, '0')}`;
      q.addTask({ id, task_type: 'compute' });
      q.moveToRunning(id);
      const task = failing ? q.moveToFailed(id, '任务超时') : q.moveToCompleted(id, {});
      task.endTime = start + i;
    }
    for (const id of ['run-a', 'run-b', 'wait-a', 'wait-b', 'wait-c']) q.addTask({ id, task_type: 'compute' });
    q.moveToRunning('run-a');
    q.moveToRunning('run-b');
    updateTaskDisplay();
  }, START);
}

test('the table draws the 100 newest finished tasks, newest first, while the counts stay true', async (t) => {
  const { page } = await openTasks(t);
  await longRun(page);
  const shown = await page.evaluate(() => ['running-count', 'waiting-count', 'completed-count', 'failed-count']
    .map((id) => document.getElementById(id).textContent));
  assert.deepEqual(shown, ['2', '3', '1000', '50']);
  assert.deepEqual(await counts(page), { running: 2, waiting: 3, completed: 1000, failed: 50 });
  // The queue holds only the newest finished tasks; the counts keep the rest.
  const held = await page.evaluate(() => {
    const q = window.globalTaskQueue;
    const ids = (list) => list.map((task) => task.id);
    return { completed: ids(q.getCompletedTasks()), failed: ids(q.getFailedTasks()),
      stats: TaskModules.TaskStatistics.analyze(q) };
  });
  assert.equal(held.completed.length, 100);
  assert.equal(held.completed[0], 'done-0945');
  assert.equal(held.completed.at(-1), 'done-1048');
  assert.equal(held.failed.length, 50);
  assert.deepEqual([held.stats.total, held.stats.completed, held.stats.failed, held.stats.successRate],
    [1055, 1000, 50, '95.2']);

  const ids = (await tableRows(page)).map((r) => r[0].replace(/\.\.\.$/, ''));
  const newestFinished = [];
  for (let i = 1049; i >= 950; i -= 1) newestFinished.push(`${i % 21 === 20 ? 'fail' : 'done'}-${String(i).padStart(4, '0')}`);
  assert.deepEqual(ids, ['run-a', 'run-b', 'wait-a', 'wait-b', 'wait-c', ...newestFinished]);
  assert.equal(await page.textContent('#all-tasks-table .task-table-note'), '仅显示最近 100 个已结束的任务（共 1050 个）');
});

test('the status filter and the search box narrow the table, finished rows still newest first', async (t) => {
  const { page } = await openTasks(t);
  await longRun(page);
  const ids = async () => (await tableRows(page)).map((r) => r[0].replace(/\.\.\.$/, ''));

  await page.selectOption('#task-filter', 'failed');
  const failedIds = await ids();
  assert.equal(failedIds.length, 50);
  assert.equal(failedIds[0], 'fail-1049');
  assert.equal(failedIds.at(-1), 'fail-0020');
  assert.equal(await page.locator('#all-tasks-table .task-table-note').count(), 0);

  await page.selectOption('#task-filter', 'waiting');
  assert.deepEqual(await ids(), ['wait-a', 'wait-b', 'wait-c']);

  await page.selectOption('#task-filter', 'all');
  await page.fill('#task-search', 'DONE-104');
  assert.deepEqual(await ids(), ['done-1048', 'done-1047', 'done-1046', 'done-1045', 'done-1044',
    'done-1043', 'done-1042', 'done-1041', 'done-1040']);
  // Only what the queue still holds can be found.
  await page.fill('#task-search', 'DONE-000');
  assert.equal(norm(await page.innerText('#all-tasks-table')), '📭 暂无任务');

  await page.fill('#task-search', 'nothing-like-this');
  assert.equal(norm(await page.innerText('#all-tasks-table')), '📭 暂无任务');
  // The counts are the queue's, whatever the table shows.
  assert.equal(await page.textContent('#completed-count'), '1000');
});

test('the queue: moves by key, unknown keys change nothing, and getAllTasks lists copies by category', async (t) => {
  const { page } = await openTasks(t);
  const result = await page.evaluate(() => {
    const q = new TaskQueue();
    ['w', 'r', 'c', 'f'].forEach((id) => q.addTask({ id }));
    q.addTask({ fragmentId: 'frag' });
    q.moveToRunning('r');
    q.moveToRunning('c');
    q.moveToCompleted('c', { ok: 1 });
    q.moveToRunning('f');
    q.moveToFailed('f', '坏了');
    const misses = [q.moveToRunning('missing'), q.moveToCompleted('w', {}), q.moveToFailed('w', 'x')];
    const all = q.getAllTasks();
    all[0].status = 'changed';
    return {
      misses,
      sameList: q.getWaitingTasks() === q.queue,
      all: all.map((x) => [x.id || x.fragmentId, x.category]),
      runningStatus: q.getRunningTasks()[0].status,
      frag: q.moveToRunning('frag')?.fragmentId,
      maxConcurrent: q.maxConcurrent,
      global: window.globalTaskQueue instanceof TaskQueue,
      modules: Object.keys(window.TaskModules),
    };
  });
  assert.deepEqual(result.misses, [null, null, null].map(() => undefined));
  assert.equal(result.sameList, true);
  assert.deepEqual(result.all, [['r', 'running'], ['w', 'waiting'], ['frag', 'waiting'], ['c', 'completed'], ['f', 'failed']]);
  assert.equal(result.runningStatus, 'running');
  assert.equal(result.frag, 'frag');
  assert.equal(result.maxConcurrent, 3);
  assert.equal(result.global, true);
  assert.deepEqual(result.modules, ['TaskPuller', 'TaskQueue', 'TaskExecutor', 'TaskProgressTracker',
    'TaskFilter', 'TaskStatistics', 'TaskDetailViewer', 'TaskController']);
});

test('TaskStatistics and TaskFilter over a small queue', async (t) => {
  const { page } = await openTasks(t);
  const got = await page.evaluate(() => {
    const { TaskStatistics, TaskFilter } = window.TaskModules;
    const q = new TaskQueue();
    const add = (task) => { q.addTask(task); return task; };
    add({ id: 'A-1', task_type: 'compute' });
    add({ id: 'b-2', type: 'hash_calculation' });
    add({ id: 'c-3' });
    add({ id: 'd-4', task_type: 'compute' });
    const emptyStats = TaskStatistics.analyze(new TaskQueue());
    q.moveToRunning('b-2');
    q.moveToCompleted('b-2', {}).endTime += 2600;
    q.moveToRunning('c-3');
    q.moveToFailed('c-3', 'x');
    q.moveToRunning('d-4');
    q.moveToCompleted('d-4', {}).endTime += 1000;
    const tasks = [
      { id: 'x', task_type: 'Compute', status: 'running', startTime: 5 },
      { id: 'Y-compute', status: 'waiting', addedTime: 9 },
      { id: 'z', type: 'compute', status: 'running' },
    ];
    return {
      emptyStats,
      stats: TaskStatistics.analyze(q),
      running: TaskFilter.filterByStatus(tasks, 'running').map((x) => x.id),
      all: TaskFilter.filterByStatus(tasks, 'all').map((x) => x.id),
      byType: TaskFilter.filterByType(tasks, 'compute').map((x) => x.id),
      search: TaskFilter.search(tasks, 'COMPUTE').map((x) => x.id),
      searchEmpty: TaskFilter.search(tasks, '').length,
      desc: TaskFilter.sortByTime(tasks.slice()).map((x) => x.id),
      asc: TaskFilter.sortByTime(tasks.slice(), 'asc').map((x) => x.id),
    };
  });
  assert.deepEqual(got.emptyStats, {
    total: 0, running: 0, waiting: 0, completed: 0, failed: 0, successRate: 0, avgExecutionTime: 0, byType: {},
  });
  assert.deepEqual(got.stats, {
    total: 4, running: 0, waiting: 1, completed: 2, failed: 1, successRate: '66.7', avgExecutionTime: 2,
    byType: { compute: 2, hash_calculation: 1, unknown: 1 },
  });
  assert.deepEqual(got.running, ['x', 'z']);
  assert.deepEqual(got.all, ['x', 'Y-compute', 'z']);
  assert.deepEqual(got.byType, ['z']);
  assert.deepEqual(got.search, ['x', 'Y-compute']);
  assert.equal(got.searchEmpty, 3);
  assert.deepEqual(got.desc, ['Y-compute', 'x', 'z']);
  assert.deepEqual(got.asc, ['z', 'x', 'Y-compute']);
});

test('TaskPuller reads both reply shapes, and TaskExecutor fails a task whose submission is refused', async (t) => {
  const { page } = await openTasks(t);
  const pulled = await page.evaluate(async () => {
    const replies = [
      { success: true, data: [{ id: 'a' }, { id: 'b' }] },
      { success: true, data: { tasks: [{ id: 'c' }] } },
      { success: true },
      { success: false, data: [{ id: 'd' }] },
    ];
    const asked = [];
    const puller = new TaskModules.TaskPuller(async (endpoint) => { asked.push(endpoint); return replies.shift(); }, 'node-7');
    const lists = [];
    for (let i = 0; i < 4; i += 1) lists.push((await puller.pullTasks()).map((x) => x.id));
    return { asked, lists };
  });
  assert.deepEqual(pulled.asked, Array(4).fill('/compute/tasks/pull?nodeId=node-7'));
  assert.deepEqual(pulled.lists, [['a', 'b'], ['c'], [], []]);

  await page.evaluate(() => {
    const q = new TaskQueue();
    window.moduleQueue = q;
    window.submitted = [];
    const executor = new TaskModules.TaskExecutor(q, async (endpoint, method, body) => {
      window.submitted.push([endpoint, method, body]);
      return { success: body.task_id === 'ok' };
    });
    q.addTask({ id: 'ok', task_type: 'data_processing' });
    q.addTask({ id: 'refused', task_type: 'other' });
    window.outcomes = Promise.all([executor.executeTask(q.getWaitingTasks()[0]), executor.executeTask(q.getWaitingTasks()[0])]);
  });
  await page.clock.runFor(1500);
  const outcome = await page.evaluate(async () => ({
    outcomes: await window.outcomes,
    submitted: window.submitted,
    completed: window.moduleQueue.getCompletedTasks().map((x) => x.id),
    failed: window.moduleQueue.getFailedTasks().map((x) => [x.id, x.error]),
  }));
  assert.deepEqual(outcome.outcomes, [
    { success: true, result: { processed: true, records: 1000 } },
    { success: false, error: '结果提交失败' },
  ]);
  assert.deepEqual(outcome.submitted.find((call) => call[2].task_id === 'ok'), ['/compute/tasks/result', 'POST',
    { task_id: 'ok', result: { status: 'completed', result: { processed: true, records: 1000 }, execution_time: 2000 } }]);
  assert.deepEqual(outcome.completed, ['ok']);
  assert.deepEqual(outcome.failed, [['refused', '结果提交失败']]);
});
