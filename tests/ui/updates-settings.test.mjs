// The settings pane's "🔄 检查更新" runs the updates tab's check: the host's
// version against the service's, the same refusals, the same notice; it
// reports in its own words and leaves the tab's status and check time alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openSettings, clickLabel, nthAlert, answerConfirms } from './settings-helpers.mjs';
import { latestIs, opened, systemNotices, tab } from './updates-helpers.mjs';

const rig = useRig();

async function openPane(t, config) {
  const session = await openSettings(rig, t, { signedIn: true, config });
  await session.page.evaluate(() => {
    window.__opened = [];
    window.open = (url, target) => { window.__opened.push([url, target]); return null; };
  });
  await answerConfirms(session.page, true);
  return session;
}

const untouched = async (page) => {
  const shown = await tab(page);
  return [shown.status, shown.checked];
};

test('the settings check compares the host\'s version (the header badge follows it) and leaves the updates tab alone', async (t) => {
  const session = await openPane(t, { version: '2.0.0' });
  const { page, service } = session;
  assert.equal(await page.textContent('.badge-version'), 'v2.0.0', 'the header names the host\'s version');

  latestIs(service, { latestVersion: '1.5.0', downloadUrl: `${service.origin}/download` });
  await clickLabel(page, '🔄 检查更新');
  assert.equal(await nthAlert(session, 1), '✅ 当前已是最新版本');
  assert.deepEqual((await logLines(page)).at(-1), ['success', '✅ 当前已是最新版本 v2.0.0']);

  latestIs(service, { latestVersion: 'v2.1.0', downloadUrl: 'javascript:window.__pwned=1' });
  await clickLabel(page, '🔄 检查更新');
  assert.equal(await nthAlert(session, 2), '发现新版本 v2.1.0');
  assert.deepEqual(await page.evaluate(() => window.__confirms), []);
  assert.deepEqual(await opened(page), []);
  assert.deepEqual(await systemNotices(page), [['系统更新', '发现新版本 v2.1.0']]);

  assert.deepEqual(await untouched(page), ['—', '从未检查']);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('without a host version the settings check fails as the tab\'s does', async (t) => {
  const noHost = await openPane(t, {});
  latestIs(noHost.service, { latestVersion: '0.0.1' });
  await clickLabel(noHost.page, '🔄 检查更新');
  assert.equal(await nthAlert(noHost, 1), '❌ 检查更新失败: 无法读取当前版本（只能在客户端中检查）');
  assert.deepEqual(await untouched(noHost.page), ['—', '从未检查']);
});

test('a hostile version from the service is refused by the settings check too', async (t) => {
  const session = await openPane(t, { version: '0.1.0' });
  latestIs(session.service, { latestVersion: '<b>9</b>' });
  await clickLabel(session.page, '🔄 检查更新');
  assert.equal(await nthAlert(session, 1), '❌ 检查更新失败: 服务返回的版本号无效');
  assert.equal(await session.page.locator('#settings-tab b, #updates-tab b').count(), 0);
  assert.deepEqual(await untouched(session.page), ['—', '从未检查']);
});
