// The task history view: what the service's history items become on screen,
// search, filters and pages, loading when the tab is shown, and what a failed
// load leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, until } from './core-helpers.mjs';

const rig = useRig();
const HISTORY = '/compute/tasks/history';

// The signed-out page with a token put in afterwards: the background services
// of a restored session stay out of the way, and the history tab is opened by
// hand like a user would.
async function openSignedIn(t) {
  const session = await openPaused(rig, t);
  await until(session.page, () => logs.some((l) => l.message === '等待用户登录...'), undefined, { what: 'start-up' });
  await session.page.evaluate(() => {
    localStorage.setItem('token', 'tok-h');
    showPage('main-page');
  });
  return session;
}

function showHistory(page) {
  return page.evaluate(() => switchTab('history'));
}

function tableRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#history-table-body tr')]
    .map((tr) => [...tr.cells].map((td) => td.textContent)));
}

function stats(page) {
  return page.evaluate(() => ['history-success', 'history-failed', 'history-earnings', 'history-duration',
    'history-current-page', 'history-total-pages'].map((id) => document.getElementById(id).textContent));
}

function failureLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('history-load-error');
    return line.hidden ? null : line.textContent;
  });
}

async function rowCount(page, n) {
  await until(page, (want) => document.querySelectorAll('#history-table-body tr').length === want
    && !document.querySelector('#history-table-body .history-empty'), n, { what: `${n} rows` });
  return tableRows(page);
}

const ok = (data) => ({ json: { success: true, data } });

// Times without a zone are read as local time, so the expected texts hold in
// whatever zone the browser runs.
const MAPPING = [
  {
    name: 'every field given',
    item: { id: 'task_alpha_0123456789', type: 'image_processing', status: 'success',
      startTime: '2024-03-07T09:05:00', endTime: '2024-03-07T10:07:05', duration: 3725, earnings: '0.35' },
    row: ['task_alpha_01234...', '🖼️ 图像处理', '✅ 成功', '3/7 09:05', '3/7 10:07', '1小时2分', '¥0.35', '查看详情'],
  },
  {
    name: 'taskId, createdAt and completedAt; duration from the times',
    item: { taskId: 'only-task-id', type: 'data_analysis', status: 'failed',
      createdAt: '2024-12-25T23:59:00', completedAt: '2024-12-26T00:01:05', earnings: 0 },
    row: ['only-task-id...', '📊 数据分析', '❌ 失败', '12/25 23:59', '12/26 00:01', '2分5秒', '¥0', '查看详情'],
  },
  {
    name: 'a type outside the table, no end, no duration, no earnings',
    item: { id: 'no-earnings', type: 'quantum_magic', status: 'timeout', startTime: '2024-01-02T03:04:00' },
    row: ['no-earnings...', '⚙️ 通用计算', '⏰ 超时', '1/2 03:04', '-', '-', '-', '查看详情'],
  },
  {
    name: 'a status the table does not know',
    item: { id: 'odd-status', type: 'model_training', status: 'completed', duration: 42, earnings: 1.5 },
    row: ['odd-status...', '🤖 模型训练', '⏰ completed', '-', '-', '42秒', '¥1.5', '查看详情'],
  },
  {
    name: 'no status and no type; a tenth of a second measured',
    item: { id: 'bare', duration: 0.4, earnings: '0.10' },
    row: ['bare...', '⚙️ 通用计算', '✅ 成功', '-', '-', '0.4秒', '¥0.10', '查看详情'],
  },
];

test('service items become rows, in the service order, with statistics over all of them', async (t) => {
  const session = await openSignedIn(t);
  const { page, service } = session;
  service.reply('GET', HISTORY, ok(MAPPING.map((c) => c.item)));
  await showHistory(page);
  const rows = await rowCount(page, 5);
  MAPPING.forEach((c, i) => assert.deepEqual(rows[i], c.row, c.name));

  const request = service.requestsTo('GET', HISTORY)[0];
  assert.equal(request.headers.authorization, 'Bearer tok-h');

  // Two successes earn 0.35 + 0.10; the failure, the timeout and the unknown
  // status are all counted as not successful, and the unknown one's 1.5 is
  // not earned. 3725 + 125 + 42 + 0.4 seconds.
  assert.deepEqual(await stats(page), ['2', '3', '¥0.45', '1小时4分', '1', '1']);
  const unknown = await page.evaluate(() => {
    const row = document.querySelectorAll('#history-table-body tr')[3];
    return [row.cells[2].firstChild.className, row.cells[6].firstChild.className];
  });
  assert.deepEqual(unknown, ['history-status history-status-other', 'history-earnings'],
    'an unknown status is drawn as not successful, like it is counted');

  // The detail box names the record's own figures; an id no longer held does nothing.
  await page.evaluate(() => document.querySelectorAll('#history-table-body tr')[2].querySelector('button').click());
  await page.evaluate(() => TaskHistory.viewTaskDetail('gone'));
  assert.deepEqual(session.dialogs.map((d) => d.message), [[
    '', '任务详情', '━'.repeat(20), '',
    '任务ID: no-earnings', '类型: ⚙️ 通用计算', '状态: 超时', '',
    '开始时间: 1/2 03:04', '完成时间: -', '总耗时: -', '',
    '收益: -', '    ',
  ].join('\n')]);
});

// 41 records: ids task_00 … task_40, types cycling through the table's five
// choosable types plus one it does not know.
const TYPES = ['image_processing', 'data_analysis', 'model_training', 'video_encoding', 'ai_inference', 'render_farm'];
const FORTY_ONE = Array.from({ length: 41 }, (_, i) => ({
  id: `task_${String(i).padStart(2, '0')}`,
  type: TYPES[i % TYPES.length],
  status: ['success', 'failed', 'timeout'][i % 3],
  duration: 60,
  earnings: '0.50',
}));

function firstIds(page) {
  return page.evaluate(() => [...document.querySelectorAll('#history-table-body tr')]
    .map((tr) => tr.cells[0].textContent));
}

async function setFilters(page, { search, status, type }) {
  if (search !== undefined) await page.fill('#history-search', search);
  if (status !== undefined) await page.selectOption('#history-filter-status', status);
  if (type !== undefined) await page.selectOption('#history-filter-type', type);
}

test('41 records make 3 pages; search (Chinese type names, any case) and filters start again on page 1', async (t) => {
  const { page, service } = await openSignedIn(t);
  service.reply('GET', HISTORY, ok(FORTY_ONE));
  await showHistory(page);
  await rowCount(page, 20);
  assert.deepEqual((await stats(page)).slice(4), ['1', '3']);

  const next = () => page.click('#history-pagination button:has-text("下一页 →")');
  const previous = () => page.click('#history-pagination button:has-text("← 上一页")');
  await next();
  assert.equal((await firstIds(page))[0], 'task_20...');
  await next();
  assert.deepEqual(await firstIds(page), ['task_40...']);
  await next();
  assert.deepEqual([(await firstIds(page)).length, ...(await stats(page)).slice(4)], [1, '3', '3'],
    'next on the last page stays there');
  await previous();
  assert.equal((await stats(page))[4], '2');

  const ofType = (type) => FORTY_ONE.filter((r) => r.type === type).map((r) => `${r.id}...`);
  const CASES = [
    { filters: { search: '图像' }, ids: ofType('image_processing') },
    // An unknown type is named as general compute, and found by that name.
    { filters: { search: '通用' }, ids: ofType('render_farm') },
    { filters: { search: 'ai推理' }, ids: ofType('ai_inference') },
    { filters: { search: 'TASK_3' }, ids: ['task_30...', 'task_31...', 'task_32...', 'task_33...', 'task_34...',
      'task_35...', 'task_36...', 'task_37...', 'task_38...', 'task_39...'] },
    { filters: { search: '', status: 'failed', type: 'data_analysis' },
      ids: FORTY_ONE.filter((r) => r.status === 'failed' && r.type === 'data_analysis').map((r) => `${r.id}...`) },
    { filters: { status: 'all', type: 'all', search: 'nothing-like-this' }, ids: ['暂无符合条件的任务记录'] },
  ];
  for (const c of CASES) {
    await setFilters(page, { search: '', status: 'all', type: 'all' });
    await next();
    await setFilters(page, c.filters);
    assert.deepEqual(await firstIds(page), c.ids, JSON.stringify(c.filters));
    if (c.ids.length && c.ids[0].endsWith('...')) {
      assert.deepEqual((await stats(page)).slice(4), ['1', '1'], `${JSON.stringify(c.filters)}: back on page 1`);
    }
  }
  // The statistics stay over every record whatever the filters hold.
  assert.deepEqual((await stats(page)).slice(0, 4), ['14', '27', '¥7.00', '41分0秒']);
  // No "compute" choice: records of such a type are only reached through "all".
  const typeChoices = await page.evaluate(() => [...document.querySelectorAll('#history-filter-type option')].map((o) => o.value));
  assert.deepEqual(typeChoices, ['all', ...TYPES.slice(0, 5)]);
});

test('the history formatters', async (t) => {
  const { page } = await openSignedIn(t);
  const DURATIONS = [
    [0, '-'], [undefined, '-'], [null, '-'], ['3725', '-'], [-5, '-'],
    [0.4, '0.4秒'], [42, '42秒'], [60, '1分0秒'], [125, '2分5秒'], [62.3, '1分2.3秒'],
    [3600, '1小时0分'], [3725, '1小时2分'],
  ];
  const got = await page.evaluate((list) => list.map(([s]) => TaskHistory.formatDuration(s)), DURATIONS);
  assert.deepEqual(got, DURATIONS.map(([, want]) => want));

  const TIMES = [
    ['2024-03-07T09:05:00', '3/7 09:05'], ['2024-11-23T18:40:59', '11/23 18:40'],
    [undefined, '-'], ['', '-'], ['not a time', '-'],
  ];
  const times = await page.evaluate((list) => list.map(([iso]) => formatDateTime(iso)), TIMES);
  assert.deepEqual(times, TIMES.map(([, want]) => want));

  // The tasks view keeps its own formatter (milliseconds) under the global name.
  assert.equal(await page.evaluate(() => formatDuration(5000)), '5秒');
});
