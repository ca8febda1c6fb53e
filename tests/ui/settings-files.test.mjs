// The settings pane's files: the data backup, which holds no session token
// or password, and reading back a configuration file the user picks: this
// client's own is applied whole, anything else is refused with nothing changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { defaultSettings, openSettings, openSection, clickLabel, storedText, nthAlert, alerts } from './settings-helpers.mjs';

const rig = useRig();

/** Presses the button and picks a file with this text in the page's own file chooser. */
async function pickFile(page, label, text, name = 'picked.json') {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), clickLabel(page, label)]);
  await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

function formSettings(page) {
  return page.evaluate(() => collectAllSettings());
}

test('the data backup holds the settings, the log and the task history, and no session token or password', async (t) => {
  const { page, service } = await openSettings(rig, t, { signedIn: true });
  await openSection(page, 'security');
  await page.fill('#current-password', 'Old-Secret-9');
  await page.fill('#new-password', 'New-Secret-9');
  await page.fill('#confirm-password', 'New-Secret-9');
  const now = await page.evaluate(() => Date.now());
  const [download] = await Promise.all([page.waitForEvent('download'), clickLabel(page, '💾 备份数据')]);
  assert.equal(download.suggestedFilename(), `zeq-backup-${now}.json`);
  const text = await fs.readFile(await download.path(), 'utf8');
  const backup = JSON.parse(text);
  assert.equal(text, JSON.stringify(backup, null, 2));
  assert.deepEqual(Object.keys(backup), ['settings', 'logs', 'history', 'timestamp']);
  assert.deepEqual(backup.settings, defaultSettings(service.url));
  assert.ok(backup.logs.some((entry) => entry.message === '检测到已登录，自动恢复会话'));
  assert.deepEqual(backup.history, []);
  assert.equal(backup.timestamp, new Date(now).toISOString());
  for (const secret of ['tok-s', 'Old-Secret-9', 'New-Secret-9']) assert.ok(!text.includes(secret), secret);
  assert.deepEqual((await logLines(page)).at(-1), ['success', '💾 数据备份已导出']);
});

test('a configuration file of this client is applied whole: stored, shown and in effect', async (t) => {
  const session = await openSettings(rig, t);
  const { page, service } = session;
  const config = {
    ...defaultSettings('http://elsewhere.example/api/v1'),
    language: 'en-US', maxConcurrent: 6, taskPriority: 'fast', notifyError: true, nodeDesc: '机房 A', withdrawThreshold: null,
  };
  await pickFile(page, '📥 导入配置', JSON.stringify(config, null, 2));
  assert.equal(await nthAlert(session, 1), '✅ 配置导入成功！\n\n部分设置需要重启应用后生效。');
  // The address stays the build's whatever the file says.
  const applied = { ...config, apiUrl: service.url };
  assert.equal(await storedText(page), JSON.stringify(applied));
  assert.deepEqual(await formSettings(page), applied);
  assert.equal(await page.evaluate(() => globalTaskQueue.maxConcurrent), 6);
  assert.deepEqual((await logLines(page)).at(-1), ['success', '📥 配置已导入']);
});

test('a file that is not this client\'s configuration is refused with its reason, and nothing changes', async (t) => {
  const session = await openSettings(rig, t, { settings: { ...defaultSettings('x'), language: 'ja-JP' } });
  const { page } = session;
  const stored = await storedText(page);
  const shown = await formSettings(page);
  const own = defaultSettings('x');
  const without = (key) => Object.fromEntries(Object.entries(own).filter(([k]) => k !== key));
  const cases = [
    ['{"language": "en-US",', '文件不是有效的JSON'],
    ['[1, 2, 3]', '不是本客户端的配置文件'],
    [JSON.stringify({ theme: 'dark', volume: 3 }), '不是本客户端的配置文件'],
    [JSON.stringify({ settings: own, logs: [], history: [], timestamp: '2024-06-01T08:00:00.000Z' }), '不是本客户端的配置文件'],
    [JSON.stringify(without('maxRetry')), '缺少设置项: maxRetry'],
    [JSON.stringify({ ...own, language: 'en-US', token: 'stolen' }), '未知的设置项: token'],
    [JSON.stringify({ ...own, maxConcurrent: '3' }), '设置项 maxConcurrent 的值无效'],
    [JSON.stringify({ ...own, cpuLimit: 55.5 }), '设置项 cpuLimit 的值无效'],
    [JSON.stringify({ ...own, autoPull: 'yes' }), '设置项 autoPull 的值无效'],
    [JSON.stringify({ ...own, logLevel: 'verbose' }), '设置项 logLevel 的值无效'],
    [JSON.stringify({ ...own, nodeName: 'n'.repeat(5000) }), '设置项 nodeName 的值无效'],
    [JSON.stringify({ ...own, nodeDesc: ' '.repeat(70 * 1024) }), '文件过大（上限 64 KB）'],
  ];
  for (const [i, [text, reason]] of cases.entries()) {
    await pickFile(page, '📥 导入配置', text);
    assert.equal(await nthAlert(session, i + 1), `❌ 配置导入失败\n\n${reason}\n\n当前设置未做任何更改。`, reason);
    assert.equal(await storedText(page), stored, reason);
    assert.deepEqual(await formSettings(page), shown, reason);
  }
  assert.equal(alerts(session).length, cases.length);
});

test('restoring a backup applies its settings, from this view\'s backup or the full backup; a damaged one changes nothing', async (t) => {
  const session = await openSettings(rig, t);
  const { page, service } = session;
  const own = defaultSettings(service.url);
  const timestamp = '2024-05-30T10:00:00.000Z';
  const viewBackup = { settings: { ...own, themeMode: 'dark' }, logs: [{ time: '18:00:00', timestamp, level: 'INFO', message: 'x' }], history: [], timestamp };
  const fullBackup = {
    version: '1.0.0', timestamp,
    data: { settings: { ...own, themeMode: 'light' }, logs: [], taskHistory: [], walletData: null, referralData: null, auditLogs: [], nodeId: 'node-x' },
  };
  const cases = [
    [viewBackup, 'dark'],
    [fullBackup, 'light'],
  ];
  for (const [i, [backup, themeMode]] of cases.entries()) {
    await pickFile(page, '📥 恢复数据', JSON.stringify(backup));
    assert.match(await nthAlert(session, i + 1), /^✅ 数据恢复成功！\n\n已恢复备份中的全部设置（备份时间: 2024-05-30T10:00:00.000Z）。/);
    assert.equal(JSON.parse(await storedText(page)).themeMode, themeMode);
    assert.equal(await page.inputValue('#theme-mode'), themeMode);
  }

  const stored = await storedText(page);
  const damaged = [
    [{ ...viewBackup, settings: { ...own, heartbeatInterval: 'fast' } }, '设置项 heartbeatInterval 的值无效'],
    [{ ...viewBackup, timestamp: 'yesterday' }, '不是本客户端的备份文件'],
    [{ ...viewBackup, token: 'tok' }, '不是本客户端的备份文件'],
    [{ ...fullBackup, data: { ...fullBackup.data, logs: 'none' } }, '不是本客户端的备份文件'],
    [own, '不是本客户端的备份文件'],
  ];
  for (const [i, [backup, reason]] of damaged.entries()) {
    await pickFile(page, '📥 恢复数据', JSON.stringify(backup));
    assert.equal(await nthAlert(session, cases.length + i + 1), `❌ 数据恢复失败\n\n${reason}\n\n当前设置未做任何更改。`, reason);
    assert.equal(await storedText(page), stored, reason);
  }
});
