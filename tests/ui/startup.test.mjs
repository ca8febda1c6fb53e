// Start-up with or without a stored session, sign-out, and the link to the
// account registration page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, logLines, waitForLog, visiblePage, storageOf } from './core-helpers.mjs';

const rig = useRig();

const USER = { username: 'alice', email: 'alice@zeq.local' };

// Replies for a page that opens with a stored session; script them before it loads.
function serveRestored(service) {
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
}

test('the registration button opens the account page of the web site in a new window', async (t) => {
  const { page, config } = await openPaused(rig, t, {
    beforeLoad: (p) => p.addInitScript(() => {
      window.__opened = [];
      window.open = (...args) => { window.__opened.push(args); return null; };
    }),
  });
  await page.click('#register-btn');
  assert.deepEqual(await page.evaluate(() => window.__opened), [[`${config.siteUrl}/register.html`, '_blank']]);
});

test('a stored session is restored at start-up without signing in again', async (t) => {
  const { page, service, config } = await openPaused(rig, t, {
    storage: { token: 'tok-r', user: USER, nodeId: 'node-r' },
    beforeLoad: () => serveRestored(rig.service),
  });

  assert.deepEqual(await visiblePage(page), ['main-page']);
  assert.deepEqual(await page.evaluate(() => [currentUser, nodeId]), [USER, 'node-r']);
  const lines = await waitForLog(page, '拉取到 0 个任务');
  const messages = lines.map(([, m]) => m);
  const start = messages.indexOf('客户端启动');
  assert.deepEqual(messages.slice(start, start + 4),
    ['客户端启动', `连接生产服务器: ${new URL(config.serviceUrl).host}`, '检测到已登录，自动恢复会话', '启动后台服务...']);
  assert.equal(service.requestsTo('POST', '/auth/login').length, 0);
  assert.equal(service.requestsTo('POST', '/compute/clients/register').length, 0);
  const [beat] = service.requestsTo('POST', '/compute/clients/heartbeat');
  assert.deepEqual([beat.body.nodeId, beat.headers.authorization], ['node-r', 'Bearer tok-r']);

  // The earnings view gets its first load a second after the restore.
  await page.evaluate(() => { window.__earningsLoads = 0; window.loadEarningsData = () => { window.__earningsLoads += 1; }; });
  await page.clock.runFor(999);
  assert.equal(await page.evaluate(() => window.__earningsLoads), 0);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__earningsLoads), 1);
});

test('without a readable stored session the page waits for sign-in', async (t) => {
  const cases = [
    { storage: { token: 'tok-r' }, warned: false },
    { storage: { user: USER, nodeId: 'node-r' }, warned: false },
    { storage: { token: 'tok-r', user: '{"username": "alice"' }, warned: true },
    { storage: { token: 'tok-r', user: 'null' }, warned: true },
  ];
  for (const c of cases) {
    const { page, service } = await openPaused(rig, t, { storage: c.storage });
    assert.deepEqual(await visiblePage(page), ['login-page'], JSON.stringify(c.storage));
    const messages = (await logLines(page)).map(([, m]) => m);
    assert.equal(messages.at(-1), '等待用户登录...');
    assert.equal(messages.includes('已保存的会话无法读取，请重新登录'), c.warned);
    assert.equal(await page.evaluate(() => currentUser), null);
    await page.clock.runFor(1000);
    assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, 0);
  }
});

test('sign-out asks first, then clears all of local storage and reloads to the sign-in page', async (t) => {
  const { page, service, dialogs } = await openPaused(rig, t, {
    storage: { token: 'tok-r', user: USER, nodeId: 'node-r', appSettings: { theme: 'dark' }, loginHistory: [] },
    beforeLoad: () => serveRestored(rig.service),
  });
  await page.evaluate(() => switchTab('settings'));

  // Declined: nothing changes.
  await page.evaluate(() => {
    window.__confirm = window.confirm;
    window.confirm = () => false;
    window.__beforeReload = true;
  });
  await page.click('#logout-btn');
  assert.equal((await storageOf(page)).token, 'tok-r');
  assert.deepEqual(await visiblePage(page), ['main-page']);

  await page.evaluate(() => { window.confirm = window.__confirm; });
  await Promise.all([page.waitForEvent('load'), page.click('#logout-btn')]);
  assert.equal(dialogs.at(-1).message, '确定要退出登录吗？');
  assert.deepEqual(await storageOf(page), {});
  assert.equal(await page.evaluate(() => window.__beforeReload), undefined, 'the document was not reloaded');
  assert.deepEqual(await visiblePage(page), ['login-page']);
  assert.equal((await logLines(page)).at(-1)[1], '等待用户登录...');
  // No signed-in service survives the reload.
  const beats = service.requestsTo('POST', '/compute/clients/heartbeat').length;
  await page.clock.runFor(31000);
  assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, beats);
});
