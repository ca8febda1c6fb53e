// The password change of the settings pane, with its checks, the service's
// refusal and the sign-out after an accepted change; and sign-out from the pane.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, storageOf, visiblePage, waitForLog } from './core-helpers.mjs';
import { openSettings, openSection, clickLabel, alerts, nthAlert, answerConfirms } from './settings-helpers.mjs';

const rig = useRig();

async function typePasswords(page, [current, next, confirmation]) {
  await openSection(page, 'security');
  await page.fill('#current-password', current);
  await page.fill('#new-password', next);
  await page.fill('#confirm-password', confirmation);
}

test('the password checks run in order, each stopping with its message before anything is sent', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true });
  const { page, service } = session;
  const cases = [
    [['', 'abcdef', 'abcdef'], '请填写完整的密码信息'],
    [['old-pass', 'abcdef', ''], '请填写完整的密码信息'],
    // A mismatch is reported before the length.
    [['old-pass', 'abc', 'abd'], '两次输入的新密码不一致'],
    [['old-pass', 'abcde', 'abcde'], '新密码长度不能少于6位'],
  ];
  for (const [i, [fields, message]] of cases.entries()) {
    await typePasswords(page, fields);
    await clickLabel(page, '🔒 修改密码');
    assert.equal(await nthAlert(session, i + 1), message, JSON.stringify(fields));
  }
  assert.deepEqual(service.requestsTo('POST', '/users/password'), []);
});

test('a refused password change shows the service\'s text and keeps the session; an accepted one signs the user out', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true });
  const { page, service } = session;
  service.reply('POST', '/users/password',
    { json: { success: false, error: '当前密码错误', message: '当前密码错误' } },
    { json: { success: true, data: { ended: 1 } } });

  await typePasswords(page, ['wrong-pass', 'abcdef', 'abcdef']);
  await clickLabel(page, '🔒 修改密码');
  assert.equal(await nthAlert(session, 1), '密码修改失败: 当前密码错误');
  const [refused] = service.requestsTo('POST', '/users/password');
  assert.deepEqual(refused.body, { currentPassword: 'wrong-pass', newPassword: 'abcdef' });
  assert.equal(refused.headers.authorization, 'Bearer tok-s');
  assert.equal((await storageOf(page)).token, 'tok-s');
  assert.ok(!(await logLines(page)).some(([, m]) => m === '🔒 密码修改成功'));

  await typePasswords(page, ['right-pass', 'new-secret', 'new-secret']);
  await Promise.all([page.waitForEvent('load'), clickLabel(page, '🔒 修改密码')]);
  assert.deepEqual(alerts(session).slice(1), ['✅ 密码修改成功！请重新登录。']);
  // No sign-out question: the change itself ends the session.
  assert.deepEqual(session.dialogs.filter((d) => d.type === 'confirm'), []);
  assert.deepEqual(await storageOf(page), {});
  assert.deepEqual(await visiblePage(page), ['login-page']);
});

test('sign-out from the pane asks once per click and signs out, also from a button the pane drew anew', async (t) => {
  const session = await openSettings(rig, t, { signedIn: true });
  const { page } = session;
  await answerConfirms(page, false);
  await page.click('#logout-btn');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定要退出登录吗？']);

  // The pane's markup redrawn by script after main.js wired its handlers.
  await page.evaluate(() => {
    const old = document.getElementById('logout-btn');
    const fresh = document.createElement('button');
    fresh.type = 'button';
    fresh.id = 'logout-btn';
    fresh.className = old.className;
    fresh.innerHTML = '<span>🚪 退出登录</span>';
    old.replaceWith(fresh);
  });
  await page.click('#logout-btn span');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定要退出登录吗？', '确定要退出登录吗？']);
  assert.equal((await storageOf(page)).token, 'tok-s', 'declined: still signed in');

  await answerConfirms(page, true);
  await Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]);
  assert.deepEqual(await storageOf(page), {});
  assert.deepEqual(await visiblePage(page), ['login-page']);
  await waitForLog(page, '等待用户登录...');
});
