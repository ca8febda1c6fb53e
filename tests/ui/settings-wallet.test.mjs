// The wallet save, which refuses an empty address, and the reset, which
// stores exactly the defaults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { defaultSettings, openSettings, storedSettings, storedText, clickLabel, setControl, alerts, nthAlert, answerConfirms } from './settings-helpers.mjs';

const rig = useRig();

function formSettings(page) {
  return page.evaluate(() => collectAllSettings());
}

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
