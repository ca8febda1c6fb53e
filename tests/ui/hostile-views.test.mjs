// A hostile service: every text field it sends carries markup that runs
// script when parsed. Signed in through the form, with tasks run, timers
// ticked and every tab shown, no markup may run or even reach the document
// as elements, no error may escape, and every view still draws, with the
// service's text shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openMachine, runSettled, until } from './core-helpers.mjs';
import { H, serveHostile, watchMarkup, markupSeen, textOf } from './hostile-helpers.mjs';
import { submitSignIn } from './sign-in-helpers.mjs';

const rig = useRig();
const TODAY = new Date(CLOCK_START).toISOString().slice(0, 10);

async function signIn(t) {
  const session = await openMachine(rig, t, {
    navigate: false,
    config: { version: '1.0.0' },
    beforeLoad: (page) => watchMarkup(page),
  });
  serveHostile(session.service, { today: TODAY });
  await session.goto();
  const { page } = session;
  await submitSignIn(page, { email: 'mallory@zeq.local' });
  await until(page, () => logs.some((l) => l.message.startsWith('节点注册成功')), undefined, { what: 'signed in' });
  return session;
}

async function showTab(page, name) {
  await page.click(`.nav-item[data-tab="${name}"]`);
  await runSettled(page, 2000);
}

function includes(haystack, needle, what) {
  assert.ok(typeof haystack === 'string' && haystack.includes(needle),
    `${what}: expected to show ${JSON.stringify(needle)} as text, shows ${JSON.stringify((haystack ?? '').slice(0, 400))}`);
}

async function assertClean(session, where) {
  const seen = await markupSeen(session.page);
  assert.equal(seen.pwned, undefined, `${where}: a payload ran`);
  assert.deepEqual(seen.markup, [], `${where}: service markup reached the document as elements`);
  assert.deepEqual(seen.opened, [], `${where}: a page was opened`);
  session.assertNoPageErrors();
}

test('signed in against a hostile service: tasks run, every tab shows the service text as text and nothing runs', async (t) => {
  const session = await signIn(t);
  const { page, service } = session;

  // The three pulled tasks: one refused at once, one whose result the service
  // refuses (three retries, 1 + 2 + 3 s), one accepted; the dashboard, the
  // heartbeat and the views' first loads tick along.
  await runSettled(page, 40_000);
  await until(page, () => window.globalTaskQueue.getCompletedCount() + window.globalTaskQueue.getFailedCount() >= 3,
    undefined, { what: 'three tasks finished' });
  // The two run side by side: the refused one is sent four times, the other once.
  assert.deepEqual(service.requestsTo('POST', '/compute/tasks/result').map((r) => r.body.task_id).sort(),
    [H.taskRefused, H.taskRefused, H.taskRefused, H.taskRefused, H.taskOk].sort());
  await assertClean(session, 'after the tasks ran');

  // Dashboard
  await showTab(page, 'dashboard');
  includes(await textOf(page, '#system-info'), `${H.nodeId.substring(0, 20)}...`, 'dashboard node id');
  assert.equal(await textOf(page, '#total-earnings'), '12.5000');
  assert.equal(await textOf(page, '#completed-tasks'), '1');
  assert.ok(await page.locator('#dashboard-logs .log-card').count() > 0, 'dashboard log cards drawn');

  // Logs
  await showTab(page, 'logs');
  const logText = await textOf(page, '#logs-container');
  includes(logText, `用户 ${H.userName} 登录成功`, 'log: user name');
  includes(logText, `节点注册成功: ${H.nodeId}`, 'log: node id');
  includes(logText, `任务失败: ${H.taskRefused} - ${H.refusal}`, 'log: the service refusal');

  // Tasks, and the detail window of each finished task
  await showTab(page, 'tasks');
  const taskTable = await textOf(page, '#all-tasks-table');
  assert.ok(taskTable !== null, 'the task table is drawn');
  const detailButtons = page.locator('#all-tasks-table tbody tr button');
  const details = [];
  for (let i = 0; i < await detailButtons.count(); i += 1) {
    await detailButtons.nth(i).click();
    details.push(await textOf(page, '.task-detail-overlay'));
    await page.locator('.task-detail-overlay .task-detail-close').click();
  }
  const detailText = details.join('\n');
  for (const [what, text] of [['id', H.taskBadType], ['error', `不支持的任务类型: ${H.typeBad}`], ['refusal', H.refusal]]) {
    includes(detailText, text, `task detail ${what}`);
  }

  // Earnings
  await showTab(page, 'earnings');
  const earnings = await textOf(page, '#earnings-history');
  includes(earnings, H.earningDesc, 'earnings description');
  includes(earnings, H.earningType, 'earnings type');
  includes(earnings, `${H.earningTask.slice(0, 12)}...`, 'earnings task id');
  assert.equal(await textOf(page, '#total-earnings-detail'), '12.5000');
  assert.equal(await textOf(page, '#today-earnings'), '3.2500');

  // Performance and settings draw their own figures and forms.
  await showTab(page, 'performance');
  assert.notEqual(await textOf(page, '#perf-tasks'), null);
  await showTab(page, 'settings');
  assert.ok(await page.locator('#settings-tab #basic-settings').isVisible(), 'settings drawn');

  // History, and its detail window (an alert of text)
  await showTab(page, 'history');
  const history = await textOf(page, '#history-table-body');
  includes(history, `${H.historyId.substring(0, 16)}...`, 'history id');
  includes(history, H.historyStatus, 'history status');
  includes(history, `¥${H.historyEarnings}`, 'history earnings');
  await page.locator('#history-table-body .history-detail-btn').first().click();
  includes(session.dialogs.at(-1)?.message, `任务ID: ${H.historyId}`, 'history detail window');

  // Wallet
  await showTab(page, 'wallet');
  assert.equal(await textOf(page, '#wallet-address-display'), H.address);
  assert.equal(await textOf(page, '#wallet-balance'), H.balance);
  assert.equal(await textOf(page, '#wallet-computing-power'), H.power);
  const txs = await textOf(page, '#wallet-tx-list');
  for (const [what, text] of [['type', H.txType], ['to', H.txTo], ['from', H.txFrom]]) includes(txs, text, `wallet transaction ${what}`);

  // Referral
  await showTab(page, 'referral');
  assert.equal(await textOf(page, '#referral-code'), H.code);
  includes(await textOf(page, '#referral-link'), `ref=${encodeURIComponent(H.code)}`, 'referral link');
  assert.equal(await textOf(page, '#referral-count'), H.refCount);
  const referred = await textOf(page, '#referral-user-list');
  includes(referred, H.refUser, 'referred user name');
  includes(referred, `+${H.refContribution} ZEQ`, 'referred user contribution');

  // Updates: the release notes shown, the script address never opened.
  await showTab(page, 'updates');
  await page.click('#updates-tab button:text-is("🔍 检查更新")');
  await until(page, () => window.updateCheckInProgress === false && document.getElementById('update-status').textContent === '发现新版本',
    undefined, { what: 'update found' });
  includes(await textOf(page, '#update-history'), H.notes, 'release notes');
  assert.equal(await page.evaluate(() => downloadUpdate('9.9.9')), false);

  // Notifications from the tasks and the update check
  await showTab(page, 'notifications');
  const notices = await textOf(page, '#notifications-list');
  includes(notices, `任务 ${H.taskBadType} 执行失败: 不支持的任务类型: ${H.typeBad}`, 'notice of the refused type');
  includes(notices, `任务 ${H.taskRefused} 执行失败: ${H.refusal}`, 'notice of the refused result');
  includes(notices, `任务 ${H.taskOk} 已完成`, 'notice of the accepted task');
  includes(notices, '发现新版本 v9.9.9', 'update notice');

  // Diagnostics: a full run against the same service, on the page clock.
  await showTab(page, 'diagnostics');
  await page.click('#diag-run-btn');
  for (let i = 0; i < 60 && !(await page.evaluate(() => logs.some((l) => l.message === '✅ 系统诊断完成'))); i += 1) {
    await runSettled(page, 1000);
  }
  assert.equal(await page.locator('#diagnostic-items .diag-row').count(), 8);

  // More time on every timer with every view drawn at least once.
  await runSettled(page, 60_000, 5000);
  await assertClean(session, 'at the end');
});

test('a restored session: the automation route and the searches draw hostile text as text', async (t) => {
  const session = await openMachine(rig, t, {
    navigate: false,
    storage: { token: 'tok-h', user: { username: H.userName }, nodeId: H.nodeId },
    beforeLoad: (page) => watchMarkup(page),
  });
  serveHostile(session.service, { today: TODAY });
  await session.goto();
  const { page } = session;
  await runSettled(page, 40_000);

  await showTab(page, 'logs');
  const logText = await textOf(page, '#logs-container');
  includes(logText, `⚡ 开始处理真实任务: ${H.autoBad} [${H.typeBad}]`, 'automation: refused task');
  includes(logText, `❌ 任务处理失败: ${H.autoBad}`, 'automation: its failure');
  includes(logText, `⚡ 开始处理真实任务: ${H.autoOk} [compute]`, 'automation: task run');

  // Searching matches the service's text and draws the matches as text.
  await showTab(page, 'tasks');
  await page.fill('#task-search', 'TKA');
  const found = await page.$$eval('#all-tasks-table tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.equal(found.length, 1, `one task found: ${JSON.stringify(found)}`);
  includes(found[0], H.taskBadType.slice(0, 16), 'found task');
  await showTab(page, 'history');
  await page.fill('#history-search', 'hid');
  const rows = await page.$$eval('#history-table-body tr', (list) => list.map((r) => r.cells[0].textContent));
  assert.deepEqual(rows, [`${H.historyId.substring(0, 16)}...`, `${H.historyId.substring(0, 16)}...`]);

  await assertClean(session, 'restored session');
});

test('a task whose id and type run to thousands of characters leaves log lines of at most 1000 characters', async (t) => {
  // Unbroken text that long in a log card froze the page while the engine laid it out.
  const long = 'Z'.repeat(8000);
  const session = await openMachine(rig, t, {
    navigate: false,
    storage: { token: 'tok-h', user: { username: 'u' }, nodeId: 'node-1' },
  });
  const { service, page } = session;
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
  service.reply('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [{ id: `A${long}`, type: `B${long}` }] } } });
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
  service.reply('GET', '/compute/tasks/pull', { json: { success: true, data: [{ id: `C${long}`, type: `D${long}` }] } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  await session.goto();
  await runSettled(page, 5000);
  const lines = await page.evaluate(() => logs.map((l) => l.message));
  const quoting = lines.filter((m) => m.includes('ZZZZ'));
  assert.ok(quoting.some((m) => m.startsWith('⚡ 开始处理真实任务: ')), 'the automation route logged the task');
  assert.ok(quoting.some((m) => m.startsWith('任务失败: ')), 'the queue logged the failure');
  for (const m of quoting) assert.ok(m.length <= 1001, `a log line of ${m.length} characters: ${m.slice(0, 60)}…`);
  assert.ok(quoting.some((m) => m.length === 1001 && m.endsWith('…')), 'a long line is cut and marked');
});
