// The pane's system actions: the update check against the service's latest
// version, the restart, and clearing all data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, storageOf, visiblePage, waitForLog } from './core-helpers.mjs';
import { openSettings, clickLabel, nthAlert, answerConfirms } from './settings-helpers.mjs';

const rig = useRig();

test('the update check compares the service\'s latest version with the installed one and reports only what it found', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, config: { version: '1.0.0' } });
  const { page, service } = session;
  await page.evaluate(() => { window.__opened = []; window.open = (url, target) => { window.__opened.push([url, target]); }; });
  service.reply('GET', '/system/version',
    { json: { success: true, data: { latestVersion: '1.0.0', downloadUrl: `${service.origin}/download` } } },
    { json: { success: true, data: { latestVersion: '1.2.0', downloadUrl: `${service.origin}/download` } } },
    { json: { success: false, error: '版本服务维护中' } });

  await clickLabel(page, '🔄 检查更新');
  assert.equal(await nthAlert(session, 1), '✅ 当前已是最新版本');
  assert.deepEqual((await logLines(page)).slice(-2), [['info', '🔄 正在检查更新...'], ['success', '✅ 当前已是最新版本 v1.0.0']]);

  await answerConfirms(page, true);
  await clickLabel(page, '🔄 检查更新');
  await waitForLog(page, '✅ 发现新版本 v1.2.0');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['发现新版本 v1.2.0\n\n是否打开下载页面？']);
  assert.deepEqual(await page.evaluate(() => window.__opened), [[`${service.origin}/download`, '_blank']]);

  await clickLabel(page, '🔄 检查更新');
  assert.equal(await nthAlert(session, 2), '❌ 检查更新失败: 版本服务维护中');
});

test('restart asks first and reloads 500 ms later; clearing all data asks, empties local storage and reloads to the sign-in page', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, settings: { language: 'en-US' } });
  const { page } = session;
  await answerConfirms(page, true);
  await page.evaluate(() => { window.__beforeReload = true; });
  await clickLabel(page, '♻️ 重启应用');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定要重启应用吗？']);
  assert.deepEqual((await logLines(page)).at(-1), ['info', '♻️ 应用正在重启...']);
  await page.clock.runFor(499);
  assert.equal(await page.evaluate(() => window.__beforeReload), true);
  await Promise.all([page.waitForEvent('load'), page.clock.runFor(1)]);
  assert.equal((await storageOf(page)).token, 'tok-s', 'a restart keeps the session');

  await page.clock.runFor(500);
  await page.evaluate(() => switchTab('settings'));
  await answerConfirms(page, true);
  await Promise.all([page.waitForEvent('load'), clickLabel(page, '⚠️ 清除所有数据')]);
  assert.equal(await nthAlert(session, 1), '✅ 所有数据已清除，应用将重启');
  assert.deepEqual(await storageOf(page), {});
  assert.deepEqual(await visiblePage(page), ['login-page']);
});
