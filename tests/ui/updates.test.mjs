// The updates tab: the installed version the host reports, the check against
// the service's latest version, the download page in the system browser, and
// the refusals (no host version, a failing service, a hostile reply).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { logLines, until } from './core-helpers.mjs';
import { alerts, nthAlert, answerConfirms } from './settings-helpers.mjs';
import { CHECK, CURRENT, FOUND, checkLines, latestIs, openUpdates, opened, systemNotices, tab } from './updates-helpers.mjs';

const rig = useRig();

test('dotted versions compare as numbers, with or without "v"; anything else is not a version', async (t) => {
  const { page } = await openUpdates(rig, t);
  const cases = [
    ['0.2.0', '0.1.0', true],
    ['v0.1.0', '0.1.0', false],
    ['0.1.0', 'v0.1.0', false],
    ['0.10.0', '0.9.0', true],
    ['0.9.0', '0.10.0', false],
    ['0.1.0.1', '0.1.0', true],
    ['0.1', '0.1.0', false],
    ['1', '0.99.99', true],
    ['0.0.9', '0.1.0', false],
    ['0.2.0-beta', '0.1.0', false],
    ['<b>9</b>', '0.1.0', false],
    ['9'.repeat(50), '0.1.0', false],
  ];
  const got = await page.evaluate((list) => list.map(([a, b]) => UpdateCheck.isNewer(a, b)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]), cases.map((c) => `${c[0]} vs ${c[1]}`).join(', '));
});

test('the service\'s version equal to ours reads "已是最新"; the installed version comes from the host, not the markup', async (t) => {
  const session = await openUpdates(rig, t, { version: '0.1.0' });
  const { page, service } = session;
  const before = await tab(page);
  assert.deepEqual([before.current, before.status, before.checked, before.history], ['v0.1.0', '—', '从未检查', 'v0.1.0']);

  latestIs(service, { latestVersion: 'v0.1.0', downloadUrl: `${service.origin}/download` });
  await page.click(CHECK);
  assert.equal(await nthAlert(session, 1), '✅ 当前已是最新版本');
  const shown = await tab(page);
  assert.equal(shown.status, '已是最新');
  assert.equal(shown.color, CURRENT);
  // The paused clock's instant, as this machine's local date and time.
  const local = new Date(CLOCK_START);
  const match = /^(\d{4})\/(\d{1,2})\/(\d{1,2}) (\d{1,2}):(\d{2}):(\d{2})$/.exec(shown.checked);
  assert.ok(match, shown.checked);
  assert.deepEqual(match.slice(1).map(Number),
    [local.getFullYear(), local.getMonth() + 1, local.getDate(), local.getHours(), local.getMinutes(), local.getSeconds()]);
  assert.deepEqual(await checkLines(page), [['info', '🔍 正在检查更新...'], ['success', '✅ 当前已是最新版本']]);
  assert.equal(service.requestsTo('GET', '/system/version').length, 1);
  assert.deepEqual(await opened(page), []);
});

test('a second click while the service is asked does nothing; the next check after the answer runs again', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  service.reply('GET', '/system/version',
    { delay: 800, json: { success: true, data: { latestVersion: '0.1.0' } } },
    { json: { success: true, data: { latestVersion: '0.1.0' } } });

  await page.click(CHECK);
  await service.waitForRequest({ method: 'GET', path: '/system/version' });
  await page.click(CHECK);
  await nthAlert(session, 1);
  assert.equal(service.requestsTo('GET', '/system/version').length, 1);
  assert.deepEqual(await checkLines(page), [['info', '🔍 正在检查更新...'], ['success', '✅ 当前已是最新版本']]);
  assert.equal(session.dialogs.length, 1);

  await page.click(CHECK);
  await nthAlert(session, 2);
  assert.equal(service.requestsTo('GET', '/system/version').length, 2);
});

test('a newer version: "发现新版本", a notice, the release notes as text; declining opens nothing, accepting opens the download page', async (t) => {
  const session = await openUpdates(rig, t);
  const { page, service } = session;
  const data = { latestVersion: '0.2.0', downloadUrl: `${service.origin}/download?v=0.2.0`, releaseNotes: '修复 <img src=x onerror="window.__pwned=1">' };
  latestIs(service, data);
  latestIs(service, data);

  await answerConfirms(page, false);
  await page.click(CHECK);
  await until(page, () => window.__confirms.length === 1, undefined, { what: 'the confirm' });
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['发现新版本 v0.2.0\n\n是否立即下载并更新？']);
  await until(page, () => !window.updateCheckInProgress, undefined, { what: 'the check ended' });
  const shown = await tab(page);
  assert.equal(shown.status, '发现新版本');
  assert.equal(shown.color, FOUND);
  assert.deepEqual(await opened(page), []);
  assert.deepEqual(await checkLines(page), [['info', '🔍 正在检查更新...'], ['success', '✅ 发现新版本 v0.2.0']]);
  assert.deepEqual(await systemNotices(page), [['系统更新', '发现新版本 v0.2.0']]);
  const notes = await page.$eval('#update-history .update-history-latest', (e) => [e.textContent, e.querySelectorAll('img').length]);
  assert.deepEqual(notes, [`v0.2.0${data.releaseNotes}`, 0]);

  await answerConfirms(page, true);
  await page.click(CHECK);
  await until(page, () => window.__opened.length === 1, undefined, { what: 'the download page opened' });
  assert.deepEqual(await opened(page), [[data.downloadUrl, '_blank']]);
  assert.equal((await tab(page)).status, '发现新版本');
  assert.deepEqual((await logLines(page)).at(-1), ['info', '📥 已在浏览器中打开 v0.2.0 的下载页面']);
  assert.equal((await systemNotices(page)).length, 1, 'the same version is announced once');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(alerts(session), []);

  // Installing is the package manager's: the page explains, opens and reloads nothing.
  await page.evaluate(() => { window.__sameDocument = true; installUpdate('0.2.0'); });
  assert.match(await nthAlert(session, 1), /v0\.2\.0 的 \.deb 软件包.*软件包管理器/s);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.deepEqual(await opened(page), [[data.downloadUrl, '_blank']]);
});

test('changing the channel logs the option\'s text and asks the service nothing', async (t) => {
  const { page, service } = await openUpdates(rig, t);
  await page.selectOption('#update-channel', 'beta');
  await page.selectOption('#update-channel', 'dev');
  assert.deepEqual((await logLines(page)).slice(-2),
    [['info', '🎯 更新频道切换为: 测试版'], ['info', '🎯 更新频道切换为: 开发版']]);
  assert.equal(service.requestsTo('GET', '/system/version').length, 0);
});
