// The account's API key and sessions in the settings pane: the key read from
// the service and shown masked, shown whole, copied, regenerated; "未配置"
// for an account without one; ending the account's other sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, storageOf, until } from './core-helpers.mjs';
import { openSettings, openSection, clickLabel, nthAlert, answerConfirms } from './settings-helpers.mjs';

const rig = useRig();

const KEY = 'zq-' + 'k3y0'.repeat(9);
const NEW_KEY = 'zq-' + 'n3w0'.repeat(9);
const MASK = 'zq-' + '*'.repeat(28);

test('the API key comes from the service and is shown masked; showing and copying give the whole key', async (t) => {
  const session = await openSettings(rig, t, {
    signedIn: true,
    pane: false,
    beforeLoad: (page) => page.addInitScript(() => {
      window.__copied = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text) => { window.__copied.push(text); } } });
    }),
  });
  const { page, service } = session;
  service.reply('GET', '/users/api-key', { json: { success: true, data: { apiKey: KEY } } });
  // Read when the pane is shown.
  await page.evaluate(() => switchTab('settings'));
  await service.waitForRequest({ method: 'GET', path: '/users/api-key' });
  await openSection(page, 'security');
  await until(page, (mask) => document.getElementById('api-key').value === mask, MASK, { what: 'the masked key' });

  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 1), `🔐 API密钥\n\n${KEY}\n\n请妥善保管，不要泄露给他人！`);
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 2), '✅ API密钥已复制');
  assert.deepEqual(await page.evaluate(() => window.__copied), [KEY]);
  assert.deepEqual((await logLines(page)).at(-1), ['info', '📋 API密钥已复制到剪贴板']);
  assert.equal(service.requestsTo('GET', '/users/api-key').length, 1, 'the key is read once');
});

test('an account without a key shows "未配置", and copying says there is nothing to copy', async (t) => {
  const session = await openSettings(rig, t, {
    signedIn: true,
    beforeLoad: (page) => {
      rig.service.replyAlways('GET', '/users/api-key', { json: { success: true, data: { apiKey: null } } });
      return page.addInitScript(() => {
        window.__copied = [];
        Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text) => { window.__copied.push(text); } } });
      });
    },
  });
  const { page } = session;
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 1), '未配置API密钥，无法复制');
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 2), '🔐 API密钥\n\n未配置');
  assert.equal(await page.inputValue('#api-key'), '未配置');
  assert.deepEqual(await page.evaluate(() => window.__copied), []);
});

test('regenerating the key asks first and shows the new key only once the service gave one', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, pane: false });
  const { page, service } = session;
  service.reply('GET', '/users/api-key', { json: { success: true, data: { apiKey: KEY } } });
  service.reply('POST', '/users/api-key/regenerate',
    { json: { success: false, error: '请求过多' } },
    { json: { success: true, data: { apiKey: NEW_KEY } } });
  await page.evaluate(() => switchTab('settings'));
  await openSection(page, 'security');
  await until(page, (mask) => document.getElementById('api-key').value === mask, MASK, { what: 'the masked key' });

  await answerConfirms(page, false);
  await clickLabel(page, '🔄 重新生成');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['⚠️ 确定要重新生成API密钥吗？\n\n旧密钥将立即失效！']);
  assert.equal(service.requestsTo('POST', '/users/api-key/regenerate').length, 0);

  await answerConfirms(page, true);
  await clickLabel(page, '🔄 重新生成');
  assert.equal(await nthAlert(session, 1), 'API密钥生成失败: 请求过多');
  await clickLabel(page, '👁️ 显示');
  assert.match(await nthAlert(session, 2), new RegExp(KEY));

  await clickLabel(page, '🔄 重新生成');
  assert.equal(await nthAlert(session, 3), '✅ 新的API密钥已生成');
  assert.deepEqual((await logLines(page)).at(-1), ['warn', '🔄 API密钥已重新生成']);
  await clickLabel(page, '👁️ 显示');
  assert.match(await nthAlert(session, 4), new RegExp(NEW_KEY));
});

test('ending the other sessions asks first, calls the service and reports what it ended or its refusal', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true });
  const { page, service } = session;
  service.reply('POST', '/auth/sessions/revoke-others',
    { json: { success: true, data: { ended: 2 } } },
    { json: { success: false, error: '会话服务不可用' } });

  await answerConfirms(page, false);
  await clickLabel(page, '🚫 清除所有会话');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['⚠️ 确定要清除所有会话吗？\n\n其他设备将被强制退出登录！']);
  assert.equal(service.requestsTo('POST', '/auth/sessions/revoke-others').length, 0);

  await answerConfirms(page, true);
  await clickLabel(page, '🚫 清除所有会话');
  assert.equal(await nthAlert(session, 1), '✅ 所有会话已清除\n\n其他设备上的 2 个会话已结束');
  assert.deepEqual((await logLines(page)).at(-1), ['warn', '🚫 已清除所有会话']);
  await clickLabel(page, '🚫 清除所有会话');
  assert.equal(await nthAlert(session, 2), '清除会话失败: 会话服务不可用');
  assert.equal((await storageOf(page)).token, 'tok-s', 'this session stays');
});
