// "记住登录" decides whether the next start restores the stored session; the
// stored server address is used nowhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, storageOf, visiblePage, waitForLog } from './core-helpers.mjs';
import { openSettings, saveWith, SESSION, serveSession } from './settings-helpers.mjs';

const rig = useRig();

test('"记住登录" unticked: the next start does not restore the session; ticked it does, and a stored apiUrl sends nothing elsewhere', async (t) => {
  const cases = [
    { remember: false, page: 'login-page', token: undefined },
    { remember: true, page: 'main-page', token: SESSION.token },
  ];
  for (const { remember, page: shown, token } of cases) {
    const session = await openSettings(rig, t, { signedIn: true });
    const { page, service } = session;
    await saveWith(page, { 'remember-login': remember });
    // The stored address is shown nowhere and used nowhere.
    await page.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem('appSettings'));
      localStorage.setItem('appSettings', JSON.stringify({ ...stored, apiUrl: 'http://127.0.0.9:1/api/v1' }));
    });
    const before = service.requests.length;
    serveSession(service);
    await Promise.all([page.waitForEvent('load'), page.evaluate(() => location.reload())]);
    await waitForLog(page, remember ? '检测到已登录，自动恢复会话' : '等待用户登录...');
    assert.deepEqual(await visiblePage(page), [shown], `remember ${remember}`);
    assert.equal((await storageOf(page)).token, token, `remember ${remember}`);
    const beats = service.requests.slice(before).filter((r) => r.path === '/compute/clients/heartbeat');
    if (remember) {
      assert.equal(beats[0]?.headers.authorization, `Bearer ${SESSION.token}`);
    } else {
      assert.deepEqual(beats, [], 'no heartbeat from a session that was not restored');
      assert.ok((await logLines(page)).some(([, m]) => m === '未开启记住登录，上次的登录会话已清除'));
    }
  }
});
