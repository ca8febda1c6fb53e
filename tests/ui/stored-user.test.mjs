// A stored session whose user is not a plain object is no session: the page
// says so and waits for sign-in instead of restoring it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, logLines, visiblePage } from './core-helpers.mjs';

const rig = useRig();

test('a stored user that is an array, a text or a number is not restored', async (t) => {
  for (const user of ['[]', '[[{}]]', '"x"', '1']) {
    const { page, service } = await openPaused(rig, t, { storage: { token: 'tok-r', user, nodeId: 'node-r' } });
    assert.deepEqual(await visiblePage(page), ['login-page'], user);
    const messages = (await logLines(page)).map(([, m]) => m);
    assert.deepEqual(messages.slice(-2), ['已保存的会话无法读取，请重新登录', '等待用户登录...'], user);
    assert.equal(await page.evaluate(() => currentUser), null, user);
    await page.clock.runFor(1000);
    assert.equal(service.requestsTo('POST', '/compute/clients/heartbeat').length, 0, user);
  }
});
