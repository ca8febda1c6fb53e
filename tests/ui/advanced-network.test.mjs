// The network monitor: the platform's on-line and off-line events, and the
// latency measured as the round trip of a HEAD request to the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { openAdvanced, clickButton, alerts, logOf, recordNotifications } from './advanced-helpers.mjs';

const rig = useRig();

test('losing and regaining the network is logged and notified, and the state follows', async (t) => {
  const { page, context } = await openAdvanced(rig, t, { beforeLoad: recordNotifications });
  assert.equal(await page.evaluate(() => networkMonitor.getStatus().online), true);

  await context.setOffline(true);
  await until(page, () => networkMonitor.online === false, undefined, { what: 'offline seen' });
  await context.setOffline(false);
  await until(page, () => networkMonitor.online === true, undefined, { what: 'online seen' });

  const lines = (await logOf(page, ['warn', 'success'])).filter(([, m]) => m.includes('网络已'));
  assert.deepEqual(lines, [['warn', '⚠️ 网络已断开'], ['success', '🌐 网络已连接']]);
  assert.deepEqual(await page.evaluate(() => window.__shown.filter((n) => n.title.startsWith('网络'))), [
    { title: '网络断开', body: '网络连接已断开' },
    { title: '网络恢复', body: '网络连接已恢复' },
  ]);
});

test('the speed button measures the round trip of a HEAD request; a failed one keeps the last figure', async (t) => {
  const session = await openAdvanced(rig, t);
  const { page, service } = session;
  // The reply is held back (in real time) while the page's clock moves 42 ms.
  service.replyAlways('HEAD', '/system/status', { status: 200, delay: 5000 });

  await clickButton(page, '📡 网络测速');
  await service.waitForRequest({ method: 'HEAD', path: '/system/status' });
  await page.clock.runFor(42);
  await until(page, () => networkMonitor.latency !== null, undefined, { what: 'latency measured' });
  assert.deepEqual(await page.evaluate(() => networkMonitor.getStatus()), { online: true, latency: 42, speed: null });
  assert.deepEqual(alerts(session), [], 'nothing is shown');

  // A service that cannot be reached gives null and leaves the figure.
  const failed = await page.evaluate(() => {
    PRODUCTION_CONFIG.BASE_URL = 'http://127.0.0.1:9/api/v1';
    return networkMonitor.measureSpeed();
  });
  assert.equal(failed, null);
  assert.equal(await page.evaluate(() => networkMonitor.latency), 42);
});
