// Sign-in replies a careless or hostile service may send: a user that is not
// a plain object, and a reply whose headers come but whose body never does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, storageOf, visiblePage, untilConsole, logLines, errorBox, loginButton } from './core-helpers.mjs';
import { submitSignIn, untilSignInEnded } from './sign-in-helpers.mjs';

const rig = useRig();

test('a sign-in reply whose user is not a plain object fails like one without a user and stores nothing', async (t) => {
  const { page, service } = await openPaused(rig, t);
  for (const user of [[], [[{}]], 'x', 1, null]) {
    service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-x', user } });
    await submitSignIn(page);
    await untilSignInEnded(page);
    assert.equal(await errorBox(page), '登录异常: 登录响应无效', JSON.stringify(user));
    assert.deepEqual(await storageOf(page), {}, JSON.stringify(user));
  }
  assert.equal(service.requestsTo('POST', '/compute/clients/register').length, 0);
  assert.equal(await page.evaluate(() => currentUser), null);
  assert.deepEqual(await visiblePage(page), ['login-page']);
});

test('a sign-in that gets headers and then nothing ends in 登录异常: 请求超时 after the four attempts', async (t) => {
  const session = await openPaused(rig, t);
  const { page, service } = session;
  service.replyAlways('POST', '/auth/login', { stall: true });
  await submitSignIn(page);
  for (const [n, wait] of [[1, 1000], [2, 2000], [3, 3000]]) {
    await service.waitForRequest({ path: '/auth/login' }, { nth: n });
    await page.clock.runFor(10000);
    await untilConsole(session, `重试 ${n}/3: /auth/login`);
    assert.deepEqual(await loginButton(page), { disabled: true, text: '登录中...' });
    await page.clock.runFor(wait);
  }
  await service.waitForRequest({ path: '/auth/login' }, { nth: 4 });
  await page.clock.runFor(10000);
  await untilSignInEnded(page);
  assert.equal(await errorBox(page), '登录异常: 请求超时');
  assert.deepEqual(await loginButton(page), { disabled: false, text: '登 录' });
});

test('a user name that is no text is logged as "-" and the sign-in goes on to the node registration', async (t) => {
  const { page, service } = await openPaused(rig, t);
  service.reply('POST', '/auth/login', { json: { success: true, token: 'tok-n', user: { username: { toString: 1 } } } });
  service.reply('POST', '/compute/clients/register', { json: { success: false, error: '节点已存在' } });
  await submitSignIn(page);
  await untilSignInEnded(page);
  const lines = await logLines(page);
  assert.deepEqual(lines.slice(-3), [['SUCCESS', '用户 - 登录成功'], ['INFO', '正在注册节点...'], ['ERROR', '节点注册失败']]);
  assert.equal(service.requestsTo('POST', '/compute/clients/register').length, 1);
  assert.equal(await errorBox(page), '节点注册失败，请重试');
  const stored = await storageOf(page);
  assert.equal(stored.token, 'tok-n');
  assert.equal(stored.username, undefined);
});
