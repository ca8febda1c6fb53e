// What the settings pane asks of the host: clearing the web view's HTTP cache
// beside the page's own smart cache, and the host's file chooser for a file to
// import. Without a host the pane says what it could not clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import {
  defaultSettings, openSettings, clickLabel, storedText, nthAlert, alerts, answerConfirms, fakeHost, hostCalls,
} from './settings-helpers.mjs';

const rig = useRig();

async function fillSmartCache(page) {
  await page.evaluate(() => { cacheManager.set('a', 1); cacheManager.set('b', 2); });
}

test('clearing the cache asks first, empties the smart cache and the web view\'s HTTP cache through the host, and says what it cleared', async (t) => {
  const cases = [
    { host: null, line: '未清除：网页的HTTP缓存（只能在客户端中清除）' },
    { host: { clear_web_cache: null }, line: '已清除：网页的HTTP缓存' },
    { host: { clear_web_cache: { reject: '清除缓存失败: 网页进程无响应' } }, line: '未清除：网页的HTTP缓存（清除缓存失败: 网页进程无响应）' },
  ];
  for (const { host, line } of cases) {
    const session = await openSettings(rig, t, { beforeLoad: host ? (p) => fakeHost(p, host) : undefined });
    const { page } = session;
    await fillSmartCache(page);

    await answerConfirms(page, false);
    await clickLabel(page, '🧹 清除缓存');
    assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定要清除缓存吗？']);
    assert.equal(await page.evaluate(() => cacheManager.getStats().size), 2, 'declined: nothing cleared');

    await answerConfirms(page, true);
    await clickLabel(page, '🧹 清除缓存');
    assert.equal(await nthAlert(session, 1), `✅ 缓存清除成功\n\n已清除：智能缓存（2 条）\n${line}`);
    assert.equal(await page.evaluate(() => cacheManager.getStats().size), 0);
    assert.deepEqual((await logLines(page)).at(-1), ['warn', '🧹 缓存已清除']);
    if (host) assert.deepEqual(await hostCalls(page), [['clear_web_cache', {}]]);
  }
});

test('in the host the configuration file comes from its file chooser; a cancelled pick does nothing', async (t) => {
  const config = { ...defaultSettings('x'), themeColor: 'green' };
  const cases = [
    { answer: { name: 'zeq-config.json', text: JSON.stringify(config) }, alert: '✅ 配置导入成功！\n\n部分设置需要重启应用后生效。', stored: 'green' },
    { answer: null, alert: null, stored: null },
    { answer: { reject: '选择文件失败: 文件不是UTF-8文本' }, alert: '❌ 配置导入失败\n\n选择文件失败: 文件不是UTF-8文本\n\n当前设置未做任何更改。', stored: null },
  ];
  for (const { answer, alert, stored } of cases) {
    const session = await openSettings(rig, t, { beforeLoad: (p) => fakeHost(p, { choose_file: answer }) });
    const { page } = session;
    await clickLabel(page, '📥 导入配置');
    if (alert) assert.equal(await nthAlert(session, 1), alert);
    const chooserCalls = (await hostCalls(page)).filter(([cmd]) => cmd === 'choose_file');
    assert.deepEqual(chooserCalls, [['choose_file', { purpose: '选择配置文件' }]]);
    const text = await storedText(page);
    assert.equal(text && JSON.parse(text).themeColor, stored);
    if (!alert) assert.deepEqual(alerts(session), []);
  }
});
