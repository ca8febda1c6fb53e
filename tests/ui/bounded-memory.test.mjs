// What the page holds must not grow with the hours it runs. In the host's
// engine a locale formatter costs about 100 KB that stays with the page long
// after the call that built it, so the work repeated on every pull and every
// log entry must reuse its formatters instead of building one each time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openMachine, runSettled } from './core-helpers.mjs';

const rig = useRig();

// Counts every locale date formatter the page builds: the Date methods that
// make one per call and the Intl constructor itself.
function countFormatters(page) {
  return page.addInitScript(() => {
    window.__formattersBuilt = 0;
    for (const name of ['toLocaleString', 'toLocaleDateString', 'toLocaleTimeString']) {
      const real = Date.prototype[name];
      Date.prototype[name] = function (...args) {
        window.__formattersBuilt += 1;
        return real.apply(this, args);
      };
    }
    const Real = Intl.DateTimeFormat;
    Intl.DateTimeFormat = new Proxy(Real, {
      construct(target, args) { window.__formattersBuilt += 1; return new target(...args); },
      apply(target, self, args) { window.__formattersBuilt += 1; return target(...args); },
    });
  });
}

test('ten pulls of twenty tasks log hundreds of entries with a fixed number of locale formatters; the entries keep their time text', async (t) => {
  let pulled = 0;
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok', user: { username: 'u' }, nodeId: 'node-m' },
    beforeLoad: async (page) => {
      await countFormatters(page);
      rig.service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
      rig.service.replyAlways('GET', '/users/earnings', { json: { success: true, data: { total: 0, earnings: [] } } });
      rig.service.replyAlways('POST', '/compute/tasks/result', { json: { success: true } });
      rig.service.replyAlways('GET', '/compute/tasks/pull', () => ({
        json: { success: true, data: Array.from({ length: 20 }, () => ({
          // An analysis of two numbers, computed on the page at once.
          id: `m-${pulled++}`, task_type: 'compute', type: 'data_analysis', data: { dataset: [2, 1] },
        })) },
      }));
    },
  });

  const before = await page.evaluate(() => ({ built: window.__formattersBuilt, logged: logs.length }));
  await runSettled(page, 300000, 2000);
  const after = await page.evaluate(() => ({
    built: window.__formattersBuilt,
    completed: window.globalTaskQueue.getCompletedCount(),
    entries: logs.map((entry) => [entry.time, entry.timestamp]),
  }));

  // Two entries per task and more per pull: far more entries than formatters.
  assert.ok(after.completed >= 150, `only ${after.completed} tasks completed`);
  assert.equal(after.entries.length, 500);
  assert.ok(after.built - before.built <= 5,
    `${after.built - before.built} locale formatters built while ${after.completed} tasks ran`);

  // The text is what toLocaleTimeString('zh-CN') gives for the entry's own time.
  const expected = await page.evaluate((stamps) => stamps.map((stamp) => new Date(stamp).toLocaleTimeString('zh-CN')),
    after.entries.map(([, stamp]) => stamp));
  assert.deepEqual(after.entries.map(([time]) => time), expected);
  assert.match(after.entries[0][0], /^\d{2}:\d{2}:\d{2}$/);
});
