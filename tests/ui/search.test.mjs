// Global search over the fixed index of pages and features, and what its
// entries open or run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openMain, logOf } from './advanced-helpers.mjs';

const rig = useRig();

const ALL = ['仪表盘', '任务流行', '收益统计', '性能监控', '设置', '节点注册', '清除日志', '导出数据'];

test('search matches names and keywords, lower-casing the query, in index order', async (t) => {
  const { page } = await openMain(rig, t);
  const cases = [
    ['TASK', ['任务流行']],
    ['日志', ['清除日志']],
    ['zzz', []],
    ['', ALL],
    // A name or keyword that merely contains the query matches.
    ['数据', ['导出数据']],
    ['O', ['仪表盘', '性能监控', '节点注册', '清除日志', '导出数据']],
    ['设', ['设置']],
  ];
  for (const [query, names] of cases) {
    const found = await page.evaluate((q) => globalSearch.search(q).map((entry) => entry.name), query);
    assert.deepEqual(found, names, JSON.stringify(query));
  }
  assert.deepEqual(await page.evaluate(() => globalSearch.search('TASK')), [
    { type: 'page', name: '任务流行', keywords: ['task', '任务', '执行'], action: 'tasks' },
  ]);
});

test('a page entry opens its tab; the features run their functions, "register" nothing', async (t) => {
  const session = await openMain(rig, t);
  const { page } = session;

  await page.evaluate(() => globalSearch.goToPage('earnings'));
  assert.equal(await page.evaluate(() => document.querySelector('.nav-item.active').dataset.tab), 'earnings');

  await page.evaluate(() => { addLog('INFO', 'old line'); globalSearch.executeFeature('clearLogs'); });
  assert.deepEqual(await page.evaluate(() => logs.map((l) => l.message)), ['日志已清空']);
  assert.equal(session.dialogs.at(-1).message, '确定要清空所有日志吗？');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(() => globalSearch.executeFeature('export')),
  ]);
  assert.equal(download.suggestedFilename(), `zeq-backup-${CLOCK_START}.json`);

  const before = await page.evaluate(() => logs.length);
  await page.evaluate(() => globalSearch.executeFeature('register'));
  assert.equal(await page.evaluate(() => logs.length), before);
  assert.deepEqual((await logOf(page, ['success'])).map(([, m]) => m), ['💾 数据备份已导出']);
});
