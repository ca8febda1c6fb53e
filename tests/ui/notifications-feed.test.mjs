// What feeds the notification centre: finished and failed tasks of both
// routes, the service's reachability as the latency probe sees it, and
// earnings booked by the service. Entries are kept across a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused } from './core-helpers.mjs';
import { TWO_SECONDS, twoSecondHost, queueTasks, finishedCount } from './tasks-helpers.mjs';
import { openCentre, counters, rows, stored } from './notifications-helpers.mjs';

const rig = useRig();

const shownTab = (page) => page.evaluate(() => { showPage('main-page'); switchTab('notifications'); });
const entries = async (page) => (await rows(page)).map((r) => [r.kind, r.title, r.message, r.unread]);

test('a queued task that completes and one that fails appear in the list, and are still there after a restart', async (t) => {
  const { page, service } = await openCentre(rig, t, undefined);
  service.replyAlways('POST', '/compute/tasks/result', (request) => ({ json: { success: request.body.task_id === 't-ok' } }));
  await twoSecondHost(page);
  await queueTasks(page, [
    { id: 't-ok', task_type: 'compute', ...TWO_SECONDS },
    { id: 't-bad', task_type: 'compute', ...TWO_SECONDS },
  ]);
  assert.deepEqual(await rows(page), [], 'nothing before the tasks end');
  // One loop runs them one after the other.
  await page.clock.runFor(2000);
  await finishedCount(page, 1);
  await page.clock.runFor(2000);
  await finishedCount(page, 2);

  const expected = [
    ['任务通知', '任务失败', '任务 t-bad 执行失败: 结果提交失败', true],
    ['任务通知', '任务完成', '任务 t-ok 已完成', true],
  ];
  assert.deepEqual(await entries(page), expected);
  assert.deepEqual(await counters(page), ['2', '2', '0', '0']);
  assert.deepEqual((await rows(page)).map((r) => r.time), ['刚刚', '刚刚']);

  await page.reload();
  await shownTab(page);
  assert.deepEqual(await entries(page), expected);
  assert.deepEqual(await counters(page), ['2', '2', '0', '0']);
});

test('a task of the automation route is listed with its reward when booked, and with the reason when it fails', async (t) => {
  const { page, service } = await openCentre(rig, t, undefined, { storage: { nodeId: 'node-n' } });
  service.reply('POST', '/compute/tasks/result', { json: { success: true } }, { json: { success: false } });
  await twoSecondHost(page);
  const run = async (id) => {
    await page.evaluate((key) => {
      window.__run = executeRealTask({ id: key, type: 'data_analysis', data: { dataset: [2, 1] } })
        .then(() => 'booked', (e) => e.message);
    }, id);
    await page.clock.runFor(2000);
    return page.evaluate(() => window.__run);
  };

  assert.equal(await run('a1'), 'booked');
  const reward = await page.evaluate(() => realTaskExecutor.calculateEarnings('data_analysis', 2000));
  assert.deepEqual(await entries(page), [['任务通知', '任务完成', `任务 a1 已完成，收益: ${reward} ZEQ`, true]]);

  assert.equal(await run('a2'), '结果提交失败');
  assert.deepEqual((await entries(page))[0], ['任务通知', '任务失败', '任务 a2 执行失败: 结果提交失败', true]);
  assert.equal((await stored(page)).length, 2);
});

// Health probes resolve or fail at once as window.__probe says; the probe the
// island starts while it loads is held, so only the test's probes count.
function scriptedProbes(page) {
  return page.addInitScript(() => {
    window.__probe = 'held';
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (!String(input).endsWith('/health')) return realFetch(input, init);
      if (window.__probe === 'up') return Promise.resolve(new Response('{}', { status: 404 }));
      if (window.__probe === 'down') return Promise.reject(new TypeError('Failed to fetch'));
      return new Promise(() => {});
    };
  });
}

test('the network is reported lost and back when the latency probe changes its outcome, once per change', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: scriptedProbes });
  await shownTab(page);
  const probe = (plan) => page.evaluate((p) => { window.__probe = p; return testPing(); }, plan);
  const LOST = ['警告通知', '网络断开', '网络连接已断开', true];
  const BACK = ['系统通知', '网络恢复', '网络连接已恢复', true];

  // [outcome, entries after it, newest first]
  const steps = [
    ['down', []], // where this run starts from, not news
    ['down', []],
    ['up', [BACK]],
    ['up', [BACK]],
    ['down', [LOST, BACK]],
    ['down', [LOST, BACK]],
    ['up', [BACK, LOST, BACK]],
  ];
  for (const [i, [outcome, expected]] of steps.entries()) {
    await probe(outcome);
    assert.deepEqual(await entries(page), expected, `step ${i}: ${outcome}`);
  }
  assert.deepEqual(await counters(page), ['3', '0', '0', '1']);
});

test('a rise of the service\'s earnings total between dashboard refreshes is listed as earnings received', async (t) => {
  const { page, service } = await openCentre(rig, t, undefined, { storage: { token: 'tok-n' } });
  const totals = [1, 1.5, 1.5, 1.2, 2];
  service.reply('GET', '/users/earnings', ...totals.map((total) => ({ json: { success: true, data: { total, earnings: [] } } })));
  const after = [];
  for (const total of totals) {
    await page.evaluate(() => loadEarningsSummary());
    after.push([total, (await entries(page)).map((e) => e[2])]);
  }
  assert.deepEqual(after, [
    [1, []], // the first figure of a run is where it starts from
    [1.5, ['+0.5000 ZEQ']],
    [1.5, ['+0.5000 ZEQ']],
    [1.2, ['+0.5000 ZEQ']], // a withdrawal is no income
    [2, ['+0.8000 ZEQ', '+0.5000 ZEQ']],
  ]);
  assert.deepEqual((await entries(page))[0], ['收益通知', '收益到账', '+0.8000 ZEQ', true]);
  assert.deepEqual(await counters(page), ['2', '0', '2', '0']);
});

test('entries that arrive while another tab is shown move the counters at once and are drawn when the tab opens', async (t) => {
  const { page } = await openCentre(rig, t, undefined);
  await page.evaluate(() => NotificationCenter.add({ type: 'task', title: '任务完成', message: '任务 first 已完成' }));
  await page.evaluate(() => {
    switchTab('dashboard');
    // A row drawn anew would be a different element from this one.
    window.__firstRow = document.querySelector('#notifications-list .notif-item');
    for (let i = 0; i < 5; i++) NotificationCenter.add({ type: 'earning', title: '收益到账', message: `+${i}.0000 ZEQ` });
  });
  assert.deepEqual(await counters(page), ['6', '1', '5', '0']);
  assert.equal(await page.evaluate(() => document.querySelector('#notifications-list .notif-item') === window.__firstRow
    && document.querySelectorAll('#notifications-list .notif-item').length === 1), true,
  'the hidden list was not redrawn');

  await shownTab(page);
  await page.waitForFunction(() => document.querySelectorAll('#notifications-list .notif-item').length === 6);
  assert.deepEqual((await entries(page)).slice(0, 2), [
    ['收益通知', '收益到账', '+4.0000 ZEQ', true],
    ['收益通知', '收益到账', '+3.0000 ZEQ', true],
  ]);
});
