// When the earnings view loads, and what it shows when a load fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { openEarnings, showEarnings, untilLoads, figures, earningsReply } from './earnings-helpers.mjs';

const rig = useRig();
const NOW = '2024-06-15T12:00:00Z';

const earningsCalls = () => rig.service.requestsTo('GET', '/users/earnings').length;

test('showing the tab loads the view at once, and again every 30 s while it stays shown', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  rig.service.replyAlways('GET', '/users/earnings', earningsReply([], { total: 3 }));
  assert.equal(earningsCalls(), 0, 'nothing loaded before the tab is shown');

  await showEarnings(page, 1);
  assert.equal(earningsCalls(), 1);
  assert.equal((await figures(page))['total-earnings-detail'], '3.0000');
  // Redrawing the tab list without leaving the tab is not a new showing.
  await page.evaluate(() => document.getElementById('earnings-tab').classList.add('active'));

  await page.clock.runFor(29_999);
  assert.equal(earningsCalls(), 1);
  await page.clock.runFor(1);
  await untilLoads(page, 2);
  assert.equal(earningsCalls(), 2);

  // Hidden: the timer keeps running but loads nothing.
  await page.evaluate(() => switchTab('dashboard'));
  await page.clock.runFor(60_000);
  assert.equal(earningsCalls(), 2);

  await showEarnings(page, 3);
  assert.equal(earningsCalls(), 3);
});

test('without a token, showing the tab asks the service nothing', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  await page.evaluate(() => { localStorage.removeItem('token'); switchTab('earnings'); });
  await page.clock.runFor(30_000);
  await page.evaluate(() => switchTab('dashboard'));
  assert.equal(earningsCalls(), 0);
});

const RECORDS = [
  { created_at: '2024-06-15T01:00:00Z', earnings_type: 'mining', amount: 1.25, description: '第一次' },
  { created_at: '2024-06-14T01:00:00Z', earnings_type: 'bonus', amount: 2 },
];

function view(page) {
  return page.evaluate(() => {
    const status = document.getElementById('earnings-status');
    return {
      status: status.hidden ? null : status.textContent,
      history: document.getElementById('earnings-history').textContent,
      breakdown: document.getElementById('earnings-type-distribution').textContent,
    };
  });
}

test('a failed load keeps the figures of the last good one and says so in the view', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  rig.service.reply('GET', '/users/earnings', earningsReply(RECORDS, { total: 20 }));
  await showEarnings(page, 1);
  const shown = await figures(page);
  const drawn = await view(page);
  assert.equal(shown['today-earnings'], '1.2500');
  assert.equal(drawn.status, null);

  const failures = [
    {
      name: 'a refusal',
      reply: { json: { success: false, error: '服务维护中' } },
      log: ['WARN', '收益数据加载失败'],
      status: '⚠️ 收益数据加载失败: 服务维护中，当前显示的是上次加载的数据',
    },
    {
      name: 'a failed request',
      reply: { status: 429, headers: { 'Retry-After': '7' }, json: { success: false } },
      log: ['ERROR', '收益数据加载失败: 请求过于频繁，请7秒后重试'],
      status: '⚠️ 收益数据加载失败: 请求过于频繁，请7秒后重试，当前显示的是上次加载的数据',
    },
  ];
  let loads = 1;
  for (const failure of failures) {
    rig.service.reply('GET', '/users/earnings', failure.reply);
    await page.evaluate(() => switchTab('dashboard'));
    await showEarnings(page, ++loads);
    const last = await page.evaluate(() => logs.filter((l) => l.message.startsWith('收益数据加载')).at(-1));
    assert.deepEqual([last.level, last.message], failure.log, failure.name);
    assert.deepEqual(await figures(page), shown, `${failure.name}: figures kept`);
    assert.deepEqual(await view(page), { ...drawn, status: failure.status }, `${failure.name}: lists kept, line shown`);
  }

  // The next good load clears the line.
  rig.service.reply('GET', '/users/earnings', earningsReply([], { total: 21 }));
  await page.evaluate(() => loadEarningsData());
  assert.deepEqual(await view(page), { status: null, history: '暂无收益记录', breakdown: '暂无数据' });
  assert.equal((await figures(page))['total-earnings-detail'], '21.0000');
});

test('a first load that fails leaves the empty view and says the load failed', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  rig.service.reply('GET', '/users/earnings', { json: { success: false } });
  await showEarnings(page, 1);
  assert.deepEqual(await view(page), { status: '⚠️ 收益数据加载失败', history: '暂无收益记录', breakdown: '暂无数据' });
  assert.deepEqual(new Set(Object.values(await figures(page))), new Set(['0.0000', '0.0000 ZEQ']));
});

test('odd totals and records in a reply do not stop the view', async (t) => {
  const { page } = await openEarnings(rig, t, { time: NOW });
  rig.service.reply('GET', '/users/earnings',
    { json: { success: true, data: { total: 'lots', totalEarnings: 4, earnings: [null, 7, 'x', { created_at: 5, amount: 2 }] } } });
  await showEarnings(page, 1);
  await until(page, () => logs.some((l) => l.level === 'SUCCESS' && l.message.startsWith('收益数据加载成功')),
    undefined, { what: 'load succeeded' });
  const shown = await figures(page);
  assert.equal(shown['total-earnings-detail'], '4.0000');
  assert.equal(shown['today-earnings'], '0.0000');
  const rows = await page.evaluate(() => [...document.querySelectorAll('#earnings-history tbody tr')]
    .map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(rows, [['-', '其他', '+2.0000 ZEQ', '-', '-']]);
});
