// The diagnostics view's full run against the fake service and a host with
// fixed figures: the eight rows in order, measured details, the summary cards
// and the one run at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { installHost, machineFacts } from './performance-host.mjs';
import { logLines } from './core-helpers.mjs';
import { TEST_NAMES, closedServiceUrl, showDiagnostics, rows, summary, runFinished } from './diagnostics-helpers.mjs';

const rig = useRig();

// The page in real time (the checks time real round trips), with a host
// whose machine has 1 GiB of 4 free and 12.5 % processor use, signed in.
async function openRun(t, config = {}) {
  const session = await rig.open(t, { navigate: false, config: { version: '1.0.0', ...config } });
  await installHost(session.page, machineFacts({ cpu: 12.5, usedGiB: 3, totalGiB: 4 }));
  await session.goto();
  await showDiagnostics(session.page);
  await session.page.evaluate(() => localStorage.setItem('token', 'tok-d'));
  return session;
}

test('with the service up all eight checks pass; the latency is the measured round trip; a second click is ignored', async (t) => {
  const { page, service } = await openRun(t);
  service.replyAlways('GET', '/health', { json: { success: true, status: 'ok' }, delay: 150 });
  service.replyAlways('GET', '/blockchain/wallet/info', { json: { success: true, data: { balance: 0 } } });
  service.replyAlways('GET', '/system/version', { json: { success: true, data: { latestVersion: '1.0.0' } } });

  await page.click('#diag-run-btn');
  assert.equal(await page.locator('#diag-run-btn').isDisabled(), true);
  await page.evaluate(() => runFullDiagnostics());   // while the first run goes on
  await runFinished(page);

  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.name), TEST_NAMES);
  assert.deepEqual(shown.map((r) => r.badge), Array(8).fill('✅ 通过'));
  shown.forEach((r) => assert.match(r.duration, /^\d+ms$/));

  const latency = Number(/^延迟: (\d+)ms$/.exec(shown[0].details)?.[1]);
  assert.ok(latency >= 150, `latency ${shown[0].details} includes the service's 150 ms`);
  assert.match(shown[1].details, /^响应时间: \d+ms$/);
  assert.match(shown[2].details, /^可用: \d+\.\d{2} GB$/);
  assert.deepEqual(shown.slice(3).map((r) => r.details),
    ['使用率: 13%', '可用: 1.0 GB', '检查通过', '检查通过', '检查通过']);

  assert.deepEqual(await summary(page), {
    'diag-system-status': '健康',
    'diag-system-caption': '所有检查通过',
    'diag-network-status': '正常',
    'diag-network-latency': `${latency}ms`,
    'diag-storage-status': '充足',
    'diag-storage-free': shown[2].details.slice('可用: '.length),
  });

  // The wallet view reads the same route once a token is stored; each carries the token.
  const wallet = service.requestsTo('GET', '/blockchain/wallet/info');
  assert.ok(wallet.length >= 1);
  wallet.forEach((r) => assert.equal(r.headers.authorization, 'Bearer tok-d'));
  const lines = await logLines(page);
  assert.deepEqual(lines.filter(([, m]) => /诊断/.test(m)),
    [['info', '🔍 开始运行完整系统诊断...'], ['success', '✅ 系统诊断完成']]);
  assert.equal(await page.locator('#diag-run-btn').isDisabled(), false);
});

test('with the service down the network, API and update checks fail with what they saw; the summary follows', async (t) => {
  const { page } = await openRun(t, { serviceUrl: await closedServiceUrl() });
  await page.click('#diag-run-btn');
  await runFinished(page);

  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => [r.name, r.badge]), TEST_NAMES.map((name, i) =>
    [name, [0, 1, 7].includes(i) ? '❌ 失败' : '✅ 通过']));
  assert.deepEqual([shown[0].details, shown[1].details, shown[7].details],
    ['延迟: 无法连接', '响应时间: 无法连接', '版本服务: 无法连接']);

  const cards = await summary(page);
  assert.deepEqual([cards['diag-system-status'], cards['diag-system-caption'],
    cards['diag-network-status'], cards['diag-network-latency'], cards['diag-storage-status']],
  ['警告', '5/8 项检查通过', '异常', '—', '充足']);
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'warn'),
    [['warn', '⚠️ 3 项检查未通过: 网络连接, API连接, 更新状态']]);
});

test('the summary card follows the number of passed checks: 健康, 良好 above 70 %, else 警告', async (t) => {
  const { page } = await openRun(t);
  const cases = [
    { passed: 8, status: '健康', caption: '所有检查通过' },
    { passed: 7, status: '良好', caption: '7/8 项检查通过' },
    { passed: 6, status: '良好', caption: '6/8 项检查通过' },
    { passed: 5, status: '警告', caption: '5/8 项检查通过' },
  ];
  for (const c of cases) {
    // The failures fall on the last checks, so network and storage pass with their figures.
    const cards = await page.evaluate((passed) => {
      const results = diagnosticTests.map((test, i) => ({
        ...test, passed: i < passed, duration: 1, details: '', timestamp: '',
        value: test.id === 'network' ? 42 : test.id === 'storage' ? 3.456 : null,
      }));
      updateDiagnosticSummary(results);
      return ['diag-system-status', 'diag-system-caption', 'diag-network-latency', 'diag-storage-free']
        .map((id) => document.getElementById(id).textContent);
    }, c.passed);
    assert.deepEqual(cards, [c.status, c.caption, '42ms', '3.46 GB'], `${c.passed} of 8`);
  }

  // A failed storage check with a figure reads 不足; one without a figure 未知.
  const storage = await page.evaluate(() => [0.05, null].map((value) => {
    updateDiagnosticSummary([{ id: 'storage', passed: false, value }]);
    return [document.getElementById('diag-storage-status').textContent,
      document.getElementById('diag-storage-free').textContent];
  }));
  assert.deepEqual(storage, [['不足', '0.05 GB'], ['未知', '—']]);
});
