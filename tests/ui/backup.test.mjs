// The full backup: what the file holds (the views' own data, never the
// session token or a password), and the automatic backup's one timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useRig, CLOCK_START } from './harness.mjs';
import { until } from './core-helpers.mjs';
import { openMain, openAdvanced, setSwitch, logOf } from './advanced-helpers.mjs';

const rig = useRig();

const TOKEN = 'tok-7f3a9c0e55d1b2aa';
const PASSWORDS = ['Old-Secret-991', 'New-Secret-772'];
const WALLET = { address: 'ZEQ-wallet-0042', balance: '12.3400', totalEarned: '40.0000', totalWithdrawn: '27.6600', computingPower: 4200 };
const REFERRAL = { code: 'INV42', totalReferrals: 3, activeReferrals: 1, totalEarnings: '0.9000', commissionRate: 10 };
const HISTORY = [
  { id: 'h-1', type: 'hash_calculation', status: 'success', duration: 5, earnings: '0.20' },
  { id: 'h-2', type: 'video_encoding', status: 'failed', duration: 9, earnings: '0' },
];

function serveAccount(service) {
  const ok = (data) => ({ json: { success: true, data } });
  service.replyAlways('GET', '/blockchain/wallet/info', ok(WALLET));
  service.replyAlways('GET', '/zeq-transactions', ok([]));
  service.replyAlways('GET', '/referral/info', ok(REFERRAL));
  service.replyAlways('GET', '/referral/users', ok([]));
  service.replyAlways('GET', '/compute/tasks/history', ok(HISTORY));
}

test('the full backup holds the views\' data as loaded, the settings, logs and audit trail, and no token or password', async (t) => {
  const { page } = await openMain(rig, t, {
    storage: { nodeId: 'node-b7', user: { username: 'alice', email: 'alice@example.com' } },
  });
  // Before the views have loaded anything the file says so.
  assert.deepEqual(await page.evaluate(() => {
    const data = backupRestore.createFullBackup().data;
    return [data.taskHistory, data.walletData, data.referralData];
  }), [[], null, null]);

  serveAccount(rig.service);
  // Signed in after start-up, so the views load only when told to.
  await page.evaluate(async ([token, passwords]) => {
    localStorage.setItem('token', token);
    await Promise.all([loadWalletInfo(), loadReferralInfo(), loadTaskHistory()]);
    document.getElementById('current-password').value = passwords[0];
    document.getElementById('new-password').value = passwords[1];
    document.getElementById('confirm-password').value = passwords[1];
    auditService.log('task_execute', 'alice', { taskId: 'h-1' });
  }, [TOKEN, PASSWORDS]);
  await until(page, () => window.walletData && window.referralData && window.taskHistory.length === 2, undefined, { what: 'views loaded' });

  const [download, returned] = await Promise.all([
    page.waitForEvent('download'),
    page.evaluate(() => backupRestore.exportBackup()),
  ]);
  assert.equal(download.suggestedFilename(), `zeq-backup-${CLOCK_START}.json`);
  const text = await readFile(await download.path(), 'utf8');
  const file = JSON.parse(text);
  assert.equal(text, JSON.stringify(file, null, 2), 'indented by two spaces');
  assert.deepEqual(file, returned);

  const page_ = await page.evaluate(() => ({
    settings: collectAllSettings(), logs: JSON.parse(JSON.stringify(logs)), history: taskHistory, audit: auditService.auditLogs,
  }));
  assert.equal(file.version, '1.0.0');
  assert.equal(file.timestamp, new Date(CLOCK_START).toISOString());
  assert.deepEqual(Object.keys(file.data), ['settings', 'logs', 'taskHistory', 'walletData', 'referralData', 'auditLogs', 'nodeId']);
  assert.deepEqual(file.data.walletData, WALLET);
  assert.deepEqual(file.data.referralData, REFERRAL);
  assert.deepEqual(file.data.taskHistory.map((r) => r.id), ['h-1', 'h-2']);
  assert.deepEqual(file.data.taskHistory, page_.history);
  assert.deepEqual(file.data.settings, page_.settings);
  assert.equal(Object.keys(file.data.settings).length, 43);
  assert.deepEqual(file.data.auditLogs, page_.audit);
  assert.equal(file.data.auditLogs[0].action, 'task_execute');
  assert.deepEqual(file.data.logs, page_.logs.slice(0, file.data.logs.length));
  assert.equal(file.data.nodeId, 'node-b7');

  for (const secret of [TOKEN, ...PASSWORDS]) {
    assert.ok(!text.includes(secret), `the file holds ${secret}`);
  }
  assert.deepEqual((await logOf(page, ['success'])).map(([, m]) => m).filter((m) => m.includes('备份')), ['💾 完整备份已导出']);
});

test('two enableAutoBackup calls start one timer; the switch starts nothing at load and 24 h once ticked', async (t) => {
  const { page } = await openAdvanced(rig, t);
  const exported = async () => (await logOf(page, ['success'])).filter(([, m]) => m === '💾 完整备份已导出').length;
  const announced = async (message) => (await logOf(page)).filter(([, m]) => m === message).length;

  // Both switches show on, yet neither service runs.
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('enable-auto-backup').checked, backupRestore.autoBackupTimer,
    document.getElementById('enable-health-check').checked, healthCheck.checkInterval,
  ]), [true, null, true, null]);

  await page.evaluate(() => { backupRestore.enableAutoBackup(60000); backupRestore.enableAutoBackup(60000); });
  assert.equal(await announced('✅ 自动备份已启用'), 1);
  await page.clock.runFor(120000);
  assert.equal(await exported(), 2);
  assert.equal(await announced('💾 自动备份已完成'), 2);

  // Unticking stops it; ticking again starts the 24-hour timer.
  await setSwitch(page, 'enable-auto-backup', false);
  await page.clock.runFor(120000);
  assert.equal(await exported(), 2);
  assert.equal(await announced('⏸️ 自动备份已禁用'), 1);
  await setSwitch(page, 'enable-auto-backup', true);
  await page.clock.fastForward(86400000 - 1);
  assert.equal(await exported(), 2);
  await page.clock.fastForward(1);
  assert.equal(await exported(), 3);
  assert.equal(await announced('✅ 自动备份已启用'), 2);
});
