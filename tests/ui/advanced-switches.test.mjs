// The advanced settings' switches for sandbox, encryption and the periodic
// health check: each acts only when the user changes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openAdvanced, alerts, setSwitch, logOf } from './advanced-helpers.mjs';

const rig = useRig();

test('the sandbox, encryption and health-check switches act only when changed', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page, service } = session;
  service.replyAlways('GET', '/system/status', { json: { success: true } });
  await page.evaluate(() => { logs.length = 0; });

  for (const id of ['enable-sandbox', 'enable-encryption', 'enable-health-check']) {
    await setSwitch(page, id, false);
    await setSwitch(page, id, true);
  }
  assert.deepEqual(await logOf(page), [
    ['warn', '⚠️ 沙盒隔离已禁用（不建议）'], ['success', '🔒 沙盒隔离已启用'],
    ['warn', '⚠️ 数据加密已禁用（不建议）'], ['success', '🔐 数据加密已启用'],
    ['info', '⏸️ 健康检查已禁用'], ['success', '✅ 健康检查已启用'],
  ]);

  // The periodic check now runs every 60 s, and stops when unticked.
  await page.clock.runFor(60000);
  await service.waitForRequest({ method: 'GET', path: '/system/status' });
  await setSwitch(page, 'enable-health-check', false);
  assert.equal(await page.evaluate(() => healthCheck.checkInterval), null);
  await page.clock.runFor(120000);
  assert.equal(service.requestsTo('GET', '/system/status').length, 1);
  assert.deepEqual(alerts(session), []);
});
