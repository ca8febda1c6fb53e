// The advanced settings' buttons: what each message box says, and the
// performance test.
process.env.TZ = 'Asia/Shanghai';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openAdvanced, clickButton, nthAlert, alerts, logOf } from './advanced-helpers.mjs';

const rig = useRig();

const TEMPLATES = [
  '📋 任务模板库',
  '',
  '1. 图像处理', '   类型：image_processing', '   预计耗时：180秒', '   预计收益：¥0.5',
  '',
  '2. 数据分析', '   类型：data_analysis', '   预计耗时：300秒', '   预计收益：¥0.8',
  '',
  '3. AI推理', '   类型：ai_inference', '   预计耗时：240秒', '   预计收益：¥1.2',
].join('\n');

test('each button shows its message box with the figures of its service', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page } = session;
  const entries = await page.evaluate((start) => {
    auditService.auditLogs.length = 0;
    for (let i = 0; i < 11; i++) {
      const entry = auditService.log(`action_${i}`, i % 2 ? 'alice' : null, { n: i });
      entry.timestamp = new Date(start + i * 60000).toISOString();
    }
    ['a', 'b', 'c'].forEach((key) => cacheManager.set(key, 1));
    dataAnalytics.recordTaskMetric({ id: 't1', type: 'x', duration: 4, earnings: '0.1250', status: 'success' });
    dataAnalytics.recordTaskMetric({ id: 't2', type: 'x', duration: 3, earnings: '0.0500', status: 'failed' });
    return auditService.auditLogs.slice(0, 10).map((e) => [new Date(e.timestamp).toLocaleString(), e.user, e.action, JSON.stringify(e.details)]);
  }, CLOCK_START);
  const today = await page.evaluate(() => new Date().toLocaleDateString());

  const audit = '📝 最近10条审计日志\n\n' + entries.map(([time, user, action, details]) => `[${time}]\n${user} - ${action}\n${details}`).join('\n\n');
  assert.ok(audit.includes('system - action_10') && !audit.includes('action_0\n'), 'newest ten, an entry without user as "system"');

  const cases = [
    ['📝 查看审计日志', audit],
    ['📊 缓存统计', '📊 缓存统计\n\n当前大小：3 / 100\n使用率：3.0%\nTTL：5分钟\n状态：正常'],
    ['🤖 AI建议', '暂无优化建议'],
    ['📊 任务统计', '📊 今日任务统计\n\n总任务数：2\n成功任务：1\n失败任务：1\n平均耗时：3.5秒\n总收益：¥0.1750'],
    ['📋 任务模板', TEMPLATES],
  ];
  for (const [label, expected] of cases) {
    await clickButton(page, label);
    assert.equal(await nthAlert(session, alerts(session).length), expected, label);
  }

  await clickButton(page, '📈 收益趋势');
  const trend = (await nthAlert(session, cases.length + 1)).split('\n');
  assert.deepEqual(trend.slice(0, 2), ['📈 最近7天收益趋势', '']);
  assert.equal(trend.length, 9);
  assert.equal(trend.at(-1), `${today}: ¥0.1750 (2个任务)`);
  assert.ok(trend.slice(2, 8).every((line) => line.endsWith(': ¥0.0000 (0个任务)')), trend.join('\n'));

  // An empty audit trail says so.
  await page.evaluate(() => { auditService.auditLogs.length = 0; });
  await clickButton(page, '📝 查看审计日志');
  assert.equal(await nthAlert(session, cases.length + 2), '暂无审计日志');
});

test('the performance test times its three tests in turn and reports one that fails', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page, service } = session;
  service.replyAlways('GET', '/system/status', { json: { success: true, data: { status: 'ok' } } });
  await page.evaluate(() => {
    compressionService.compressObject = () => { throw new Error('broken'); };
  });
  await clickButton(page, '⚡ 性能测试');
  const lines = (await nthAlert(session, 1)).split('\n');
  assert.deepEqual(lines.slice(0, 2), ['⚡ 性能测试结果', '']);
  assert.match(lines[2], /^✅ API响应: \d+\.\d{2}ms$/);
  assert.match(lines[3], /^✅ 缓存读写: \d+\.\d{2}ms$/);
  assert.equal(lines[4], '❌ 数据压缩: 失败');
  assert.equal(lines.length, 5);
  assert.equal(service.requestsTo('GET', '/system/status').length, 1);
  assert.equal(await page.evaluate(() => cacheManager.get('test')), 'data');
  const said = (await logOf(page, ['info', 'success'])).map(([, m]) => m);
  assert.deepEqual(said.slice(said.indexOf('⚡ 开始性能测试...')), ['⚡ 开始性能测试...', '✅ 性能测试完成']);
});
