// Saving and its kin: the configuration export, the reset, the wallet save,
// and the log view's level filter, which shares an id with the form's
// log-level select and is never touched by loading or saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import {
  defaultSettings, openSettings, storedSettings, storedText, clickLabel, setControl, saveWith, alerts, nthAlert, answerConfirms,
} from './settings-helpers.mjs';

const rig = useRig();

function formSettings(page) {
  return page.evaluate(() => collectAllSettings());
}

function fieldValue(page, id) {
  return page.$eval(`#settings-tab [id="${id}"]`, (e) => (e.type === 'checkbox' ? e.checked : e.value));
}

test('the configuration export holds exactly the 43 settings of the form, in table order, indented by two spaces', async (t) => {
  const { page, service } = await openSettings(rig, t);
  // What the form shows counts, saved or not.
  await setControl(page, 'max-concurrent', '7');
  const now = await page.evaluate(() => Date.now());
  const [download] = await Promise.all([page.waitForEvent('download'), clickLabel(page, '📤 导出配置')]);
  assert.equal(download.suggestedFilename(), `zeq-config-${now}.json`);
  const text = await fs.readFile(await download.path(), 'utf8');
  const exported = JSON.parse(text);
  const expected = { ...defaultSettings(service.url), maxConcurrent: 7 };
  assert.deepEqual(Object.keys(exported), Object.keys(expected));
  assert.deepEqual(exported, expected);
  assert.equal(text, JSON.stringify(expected, null, 2));
  assert.deepEqual((await logLines(page)).at(-1), ['success', '📤 配置已导出']);
  assert.equal(await storedText(page), null, 'exporting stores nothing');
});

test('reset asks first, then stores exactly the defaults whatever the form or the store held', async (t) => {
  const session = await openSettings(rig, t, { settings: { language: 'ja-JP', extra: 1 } });
  const { page, service } = session;
  await setControl(page, 'max-concurrent', '9');
  await setControl(page, 'node-name', 'box');

  await answerConfirms(page, false);
  await clickLabel(page, '⚠️ 重置设置');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['⚠️ 确定要重置所有设置吗？\n\n将恢复为默认设置！']);
  assert.equal(await storedText(page), JSON.stringify({ language: 'ja-JP', extra: 1 }), 'declined: nothing stored');

  await answerConfirms(page, true);
  await clickLabel(page, '⚠️ 重置设置');
  assert.equal(await storedText(page), JSON.stringify(defaultSettings(service.url)));
  assert.deepEqual(await formSettings(page), defaultSettings(service.url));
  assert.equal(await nthAlert(session, 1), '✅ 设置已重置');
  assert.deepEqual((await logLines(page)).at(-1), ['warn', '⚠️ 设置已重置为默认值']);
});

test('the wallet save refuses an empty address and stores nothing; with one it stores the whole form', async (t) => {
  const session = await openSettings(rig, t);
  const { page } = session;
  await setControl(page, 'account-name', 'Alice');
  await clickLabel(page, '💾 保存钱包信息');
  assert.equal(await nthAlert(session, 1), '请输入钱包地址');
  assert.equal(await storedText(page), null);

  await setControl(page, 'wallet-address', 'TQ9xAddr');
  await setControl(page, 'max-concurrent', '5');
  await clickLabel(page, '💾 保存钱包信息');
  assert.equal(await nthAlert(session, 2), '✅ 钱包信息保存成功！');
  const stored = await storedSettings(page);
  assert.deepEqual([stored.walletAddress, stored.accountName, stored.maxConcurrent], ['TQ9xAddr', 'Alice', 5]);
  assert.deepEqual((await logLines(page)).at(-1), ['success', '💰 钱包信息已保存']);

  // "💾 保存所有设置" stores an empty address as it is.
  await setControl(page, 'wallet-address', '');
  await clickLabel(page, '💾 保存所有设置');
  assert.equal((await storedSettings(page)).walletAddress, '');
  assert.equal(alerts(session).length, 3);
});

test('the log view\'s level filter is untouched by loading and saving; the form uses its own log-level select', async (t) => {
  const { page } = await openSettings(rig, t, { settings: { logLevel: 'warn' } });
  const filter = () => page.$eval('#logs-tab #log-level', (s) => [s.value, [...s.options].map((o) => o.value)]);
  const options = ['ALL', 'INFO', 'SUCCESS', 'WARN', 'ERROR', 'DEBUG'];
  assert.deepEqual(await filter(), ['ALL', options]);
  assert.equal(await fieldValue(page, 'log-level'), 'warn');

  await page.evaluate(() => switchTab('logs'));
  await page.selectOption('#logs-tab #log-level', 'ERROR');
  await page.evaluate(() => switchTab('settings'));
  await saveWith(page, { 'log-level': 'debug' });
  assert.deepEqual(await filter(), ['ERROR', options]);
  assert.equal((await storedSettings(page)).logLevel, 'debug');
  await page.evaluate(() => loadSettings());
  assert.deepEqual(await filter(), ['ERROR', options]);
});
