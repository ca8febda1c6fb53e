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

async function rowsBecome(page, predicate, what) {
  await until(page, (src) => {
    const rows = [...document.querySelectorAll('#history-table-body tr')].map((tr) => [...tr.cells].map((td) => td.textContent));
    return new Function('rows', `return (${src})(rows)`)(rows);
  }, predicate.toString(), { what });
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
  const rows = await rowsBecome(page, (r) => r.length === 5, 'five rows');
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
