// The account's API key and sessions in the settings pane. The service hands
// a key over only when it creates it and afterwards only says that one
// exists: the page shows the key masked, shows and copies it while it was
// handed over in this page's life, and otherwise says it is shown only once.
// Ending the other sessions retires the key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, storageOf, until } from './core-helpers.mjs';
import { openSettings, openSection, clickLabel, nthAlert, alerts, answerConfirms } from './settings-helpers.mjs';

const rig = useRig();

const KEY = 'zq-' + 'k3y0'.repeat(7);
const NEW_KEY = 'zq-' + 'n3w0'.repeat(7);
const MASK = 'zq-' + '*'.repeat(28);
const BARE_MASK = '*'.repeat(28);

const handed = (apiKey) => ({ json: { success: true, data: { apiKey, prefix: 'zq-', configured: true } } });
const EXISTS = { json: { success: true, data: { apiKey: null, prefix: 'zq-', configured: true } } };

const shown = (key) => `🔐 API密钥\n\n${key}\n\n请妥善保管，不要泄露给他人！`;
const SHOW_ONCE = '🔐 API密钥\n\n出于安全考虑，API密钥只在生成时显示一次。\n\n如需查看，请重新生成API密钥（旧密钥将立即失效）。';
const COPY_ONCE = '📋 无法复制API密钥\n\n出于安全考虑，API密钥只在生成时显示一次。\n\n如需使用，请重新生成API密钥（旧密钥将立即失效）。';

// A clipboard that records what is written to it.
function recordClipboard(page) {
  return page.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text) => { window.__copied.push(text); } } });
  });
}

const copied = (page) => page.evaluate(() => window.__copied);
const maskedField = (page) => page.inputValue('#api-key');

// Shows the pane (which reads the key) and waits for the field to read `mask`.
async function showPane(page, mask) {
  // Apart, so the pane is seen hidden and then shown.
  await page.evaluate(() => switchTab('dashboard'));
  await page.evaluate(() => switchTab('settings'));
  await openSection(page, 'security');
  await until(page, (m) => document.getElementById('api-key').value === m, mask, { what: `the field to read ${mask}` });
}

test('a key the service has just created is shown masked, and showing and copying give it for the rest of the page\'s life, never from storage', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, pane: false, beforeLoad: recordClipboard });
  const { page, service } = session;
  service.reply('GET', '/users/api-key', handed(KEY), EXISTS);
  await showPane(page, MASK);

  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 1), shown(KEY));
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 2), '✅ API密钥已复制');
  assert.deepEqual(await copied(page), [KEY]);
  assert.deepEqual((await logLines(page)).at(-1), ['info', '📋 API密钥已复制到剪贴板']);
  assert.equal(service.requestsTo('GET', '/users/api-key').length, 1, 'showing and copying do not ask again');

  // Shown again, the pane hears only that a key exists (the press waits for
  // that read): the page still has the key.
  await showPane(page, MASK);
  await clickLabel(page, '👁️ 显示');
  assert.equal(service.requestsTo('GET', '/users/api-key').length, 2);
  assert.equal(await nthAlert(session, 3), shown(KEY));
  assert.ok(!Object.values(await storageOf(page)).some((value) => value.includes(KEY)), 'the key is not stored');
});

test('a key that exists but was not handed over is masked with its prefix; showing and copying say it is shown only once, and nothing is copied', async (t) => {
  const session = await openSettings(rig, t, {
    signedIn: true,
    beforeLoad: (page) => {
      rig.service.replyAlways('GET', '/users/api-key', EXISTS);
      return recordClipboard(page);
    },
  });
  const { page } = session;
  // Pressed before anything was read: the press reads it.
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 1), COPY_ONCE);
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 2), SHOW_ONCE);
  assert.equal(await maskedField(page), MASK);
  assert.deepEqual(await copied(page), []);
  assert.ok(!(await logLines(page)).some(([, m]) => m === '📋 API密钥已复制到剪贴板'), 'no copy is reported');
});

test('an account without a key shows "未配置", and copying says there is nothing to copy', async (t) => {
  const session = await openSettings(rig, t, {
    signedIn: true,
    beforeLoad: (page) => {
      rig.service.replyAlways('GET', '/users/api-key', { json: { success: true, data: { apiKey: null, prefix: 'zq-', configured: false } } });
      return recordClipboard(page);
    },
  });
  const { page } = session;
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 1), '未配置API密钥，无法复制');
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 2), '🔐 API密钥\n\n未配置');
  assert.equal(await maskedField(page), '未配置');
  assert.deepEqual(await copied(page), []);
});

test('regenerating asks first; the new key is shown and copied, and a reply without a usable key never brings the old one back', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, pane: false, beforeLoad: recordClipboard });
  const { page, service } = session;
  service.replyAlways('GET', '/users/api-key', EXISTS);
  service.reply('POST', '/users/api-key/regenerate',
    { json: { success: false, error: '请求过多' } },
    handed(NEW_KEY),
    { json: { success: true, data: { apiKey: 42, prefix: 'zq-', configured: true } } });
  await showPane(page, MASK);

  await answerConfirms(page, false);
  await clickLabel(page, '🔄 重新生成');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['⚠️ 确定要重新生成API密钥吗？\n\n旧密钥将立即失效！']);
  assert.equal(service.requestsTo('POST', '/users/api-key/regenerate').length, 0);

  await answerConfirms(page, true);
  await clickLabel(page, '🔄 重新生成');
  assert.equal(await nthAlert(session, 1), 'API密钥生成失败: 请求过多');
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 2), SHOW_ONCE);

  await clickLabel(page, '🔄 重新生成');
  assert.equal(await nthAlert(session, 3), '✅ 新的API密钥已生成');
  assert.deepEqual((await logLines(page)).at(-1), ['warn', '🔄 API密钥已重新生成']);
  assert.equal(await maskedField(page), MASK);
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 4), shown(NEW_KEY));
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 5), '✅ API密钥已复制');
  assert.deepEqual(await copied(page), [NEW_KEY]);

  // The service made yet another key but sent no usable text: NEW_KEY is void.
  await clickLabel(page, '🔄 重新生成');
  assert.equal(await nthAlert(session, 6), '⚠️ 新的API密钥已生成，但服务未返回可用的密钥\n\n如需使用，请再次重新生成API密钥。');
  await clickLabel(page, '📋 复制');
  assert.equal(await nthAlert(session, 7), COPY_ONCE);
  assert.deepEqual(await copied(page), [NEW_KEY], 'nothing more copied');
  assert.equal(await maskedField(page), MASK);
});

test('ending the other sessions asks first, reports what it ended or its refusal, and forgets the key the service retired', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, pane: false });
  const { page, service } = session;
  service.reply('GET', '/users/api-key', handed(KEY), handed(NEW_KEY));
  service.reply('POST', '/auth/sessions/revoke-others',
    { json: { success: false, error: '会话服务不可用' } },
    { json: { success: true, data: { ended: 2 } } });
  await showPane(page, MASK);

  await answerConfirms(page, false);
  await clickLabel(page, '🚫 清除所有会话');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['⚠️ 确定要清除所有会话吗？\n\n其他设备将被强制退出登录！']);
  assert.equal(service.requestsTo('POST', '/auth/sessions/revoke-others').length, 0);

  await answerConfirms(page, true);
  await clickLabel(page, '🚫 清除所有会话');
  assert.equal(await nthAlert(session, 1), '清除会话失败: 会话服务不可用');
  assert.equal(await maskedField(page), MASK, 'a refusal retires nothing');

  await clickLabel(page, '🚫 清除所有会话');
  assert.equal(await nthAlert(session, 2), '✅ 所有会话已清除\n\n其他设备上的 2 个会话已结束');
  assert.deepEqual((await logLines(page)).at(-1), ['warn', '🚫 已清除所有会话']);
  assert.equal((await storageOf(page)).token, 'tok-s', 'this session stays');
  assert.equal(await maskedField(page), '未配置');

  // The next look asks again, and the service creates a new key.
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 3), shown(NEW_KEY));
  assert.equal(service.requestsTo('GET', '/users/api-key').length, 2);
});

test('a key handed over to one signed-in account is not shown to the next one signed in on the same page', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true, pane: false });
  const { page, service } = session;
  service.reply('GET', '/users/api-key', handed(KEY));
  service.replyAlways('GET', '/users/api-key', EXISTS);
  await showPane(page, MASK);
  await page.evaluate(() => localStorage.setItem('token', 'tok-other'));

  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, 1), SHOW_ONCE);
  const [, second] = service.requestsTo('GET', '/users/api-key');
  assert.equal(second.headers.authorization, 'Bearer tok-other');
});

test('hostile replies to the key\'s read leave the pane working: the field and the alerts hold only what can be shown', async (t) => {
  const hostileMarkup = '<img src=x onerror="window.__pwned=1">';
  const cases = [
    // [data of the reply, field, alert of "显示"]
    [{ apiKey: 12345, prefix: 'zq-', configured: true }, MASK, SHOW_ONCE],
    [{ apiKey: 'zq-' + 'k'.repeat(100000), prefix: 'zq-', configured: true }, MASK, SHOW_ONCE],
    [{ apiKey: hostileMarkup, prefix: 'zq-', configured: true }, MASK, SHOW_ONCE],
    [{ apiKey: 'zq-abc\ncurl evil', prefix: 'zq-', configured: true }, MASK, SHOW_ONCE],
    [{ apiKey: { toString: 'zq-x' }, prefix: 'zq-', configured: true }, MASK, SHOW_ONCE],
    // Printable, so a key; it is only ever text.
    [{ apiKey: '<b>zq</b>', prefix: 'zq-', configured: true }, BARE_MASK, shown('<b>zq</b>')],
    [{ apiKey: null, configured: true }, BARE_MASK, SHOW_ONCE],
    [{ apiKey: null, prefix: '<i>zq</i>-', configured: true }, BARE_MASK, SHOW_ONCE],
    [{ apiKey: null, prefix: 42, configured: true }, BARE_MASK, SHOW_ONCE],
    [{ apiKey: null, prefix: 'ZQ-', configured: true }, BARE_MASK, SHOW_ONCE],
    [{ apiKey: null, prefix: 'zq-'.repeat(10000), configured: true }, BARE_MASK, SHOW_ONCE],
    [{ apiKey: ['zq-x'], prefix: 'zq-', configured: 'yes' }, '未配置', '🔐 API密钥\n\n未配置'],
    ['zq-' + 'k3y0'.repeat(7), '未配置', '🔐 API密钥\n\n未配置'],
    [null, '未配置', '🔐 API密钥\n\n未配置'],
  ];
  const session = await openSettings(rig, t, { signedIn: true, beforeLoad: () => rig.service.replyAlways('GET', '/users/api-key', EXISTS) });
  const { page, service } = session;
  await openSection(page, 'security');
  // The pane's own read is done before the first case is queued.
  await until(page, (m) => document.getElementById('api-key').value === m, MASK, { what: 'the first read' });
  for (const [i, [data, field, alert]] of cases.entries()) {
    service.reply('GET', '/users/api-key', { json: { success: true, data } });
    // A new session each time, so nothing the last reply gave is carried over.
    await page.evaluate((token) => localStorage.setItem('token', token), `tok-${i}`);
    await clickLabel(page, '👁️ 显示');
    const what = JSON.stringify(data).slice(0, 80);
    assert.equal(await nthAlert(session, i + 1), alert, what);
    assert.equal(await maskedField(page), field, what);
  }
  assert.deepEqual(await page.evaluate(() => [
    document.querySelectorAll('#settings-tab img, #settings-tab b, #settings-tab i').length,
    window.__pwned,
  ]), [0, undefined]);

  // A good reply after all of them is shown as ever.
  service.reply('GET', '/users/api-key', handed(KEY));
  await page.evaluate(() => localStorage.setItem('token', 'tok-good'));
  await clickLabel(page, '👁️ 显示');
  assert.equal(await nthAlert(session, cases.length + 1), shown(KEY));
  assert.equal(await maskedField(page), MASK);
  assert.equal(alerts(session).length, cases.length + 1);
});
