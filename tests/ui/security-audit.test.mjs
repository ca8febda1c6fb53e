// The audit log: its cap and stored copy, filters, storage failures, the
// export, and stored values it cannot read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines } from './core-helpers.mjs';

const rig = useRig();

test('the audit log keeps 1000 entries, newest first, and stores the newest 100; the user is the one named, else system', async (t) => {
  const { page } = await openPaused(rig, t);
  const got = await page.evaluate(() => {
    for (let i = 0; i < 1001; i += 1) {
      auditService.log('task_complete', i % 2 ? 'alice' : undefined, { taskId: `t${i}` });
    }
    const first = auditService.auditLogs[0];
    return {
      length: auditService.auditLogs.length,
      newest: first.details.taskId,
      oldest: auditService.auditLogs.at(-1).details.taskId,
      users: auditService.auditLogs.slice(0, 2).map((e) => e.user),
      first,
      stored: JSON.parse(localStorage.getItem('audit_logs')).map((e) => e.details.taskId),
      noDetails: auditService.log('task_failed', null),
    };
  });
  assert.equal(got.length, 1000);
  assert.equal(got.newest, 't1000');
  assert.equal(got.oldest, 't1', 'the oldest entry was not the one dropped');
  assert.deepEqual(got.users, ['system', 'alice']);
  assert.match(got.first.id, /^audit_\d+_[0-9a-z]{1,9}$/);
  assert.equal(got.first.timestamp, new Date(CLOCK_START).toISOString());
  assert.equal(got.first.ip, 'localhost');
  assert.deepEqual(got.stored, Array.from({ length: 100 }, (_, i) => `t${1000 - i}`));
  assert.deepEqual([got.noDetails.user, got.noDetails.details], ['system', {}]);
});

test('getAuditLogs filters by action, user and start time (inclusive), newest first', async (t) => {
  const { page } = await openPaused(rig, t);
  const entries = [
    ['task_complete', 'alice', 'a'], ['task_failed', 'alice', 'b'], ['task_complete', 'bob', 'c'],
    ['task_failed', undefined, 'd'], ['task_complete', 'alice', 'e'],
  ];
  for (const [action, user, taskId] of entries) {
    await page.evaluate(([a, u, id]) => auditService.log(a, u, { taskId: id }), [action, user, taskId]);
    await page.clock.runFor(1000);
  }
  const ids = (filter) => page.evaluate((f) => auditService.getAuditLogs(f).map((e) => e.details.taskId), filter);
  const at = (n) => new Date(CLOCK_START + n * 1000).toISOString();
  const cases = [
    [undefined, ['e', 'd', 'c', 'b', 'a']],
    [{}, ['e', 'd', 'c', 'b', 'a']],
    [{ action: 'task_failed' }, ['d', 'b']],
    [{ user: 'alice' }, ['e', 'b', 'a']],
    [{ user: 'system' }, ['d']],
    [{ action: 'task_complete', user: 'alice' }, ['e', 'a']],
    [{ startDate: at(2) }, ['e', 'd', 'c']],
    [{ startDate: new Date(CLOCK_START + 2001).toISOString() }, ['e', 'd']],
    [{ startDate: at(1), action: 'task_failed' }, ['d', 'b']],
    [{ action: 'task_started' }, []],
  ];
  for (const [filter, want] of cases) {
    assert.deepEqual(await ids(filter), want, JSON.stringify(filter));
  }
});

test('an audit entry that cannot be stored is still kept in memory', async (t) => {
  const { page } = await openPaused(rig, t);
  const got = await page.evaluate(() => {
    const circular = { taskId: 'c1' };
    circular.self = circular;
    auditService.log('task_complete', 'alice', { taskId: 'ok' });
    const realSetItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'audit_logs') throw new DOMException('quota', 'QuotaExceededError');
      return realSetItem.call(this, key, value);
    };
    const errors = [];
    for (const details of [{ taskId: 'full-1' }, { taskId: 'full-2' }]) {
      try { auditService.log('task_complete', 'alice', details); } catch (error) { errors.push(error.name); }
    }
    Storage.prototype.setItem = realSetItem;
    try { auditService.log('task_failed', 'alice', circular); } catch (error) { errors.push(error.name); }
    return {
      errors,
      ids: auditService.getAuditLogs().map((e) => e.details.taskId),
      stored: JSON.parse(localStorage.getItem('audit_logs')).map((e) => e.details.taskId),
    };
  });
  assert.deepEqual(got.errors, []);
  assert.deepEqual(got.ids, ['c1', 'full-2', 'full-1', 'ok']);
  assert.deepEqual(got.stored, ['ok'], 'the last copy that could be written stays');
});

test('an unreadable stored audit log or allow-list does not stop the script; the allow-list then reads as empty', async (t) => {
  const { page } = await openPaused(rig, t, { storage: { audit_logs: 'not json', ip_whitelist: 'not json' } });
  assert.deepEqual(await page.evaluate(() => [logs[0].message, typeof auditService.log, typeof accessControl.checkIPWhitelist]),
    ['🔐 安全服务已启动', 'function', 'function']);
  for (const value of ['not json', '{"10.0.0.1": true}', '"10.0.0.1"', 'null']) {
    const got = await page.evaluate((stored) => {
      localStorage.setItem('ip_whitelist', stored);
      const ask = () => [accessControl.checkIPWhitelist('10.0.0.1'), accessControl.checkIPWhitelist('10.0.0.2')];
      const before = ask();
      accessControl.addToWhitelist('10.0.0.1');
      return { before, after: ask(), list: localStorage.getItem('ip_whitelist') };
    }, value);
    assert.deepEqual(got, { before: [true, true], after: [true, false], list: '["10.0.0.1"]' }, value);
  }
  const stored = await page.evaluate(() => {
    auditService.log('task_complete', 'alice', { taskId: 't1' });
    return JSON.parse(localStorage.getItem('audit_logs')).map((e) => e.details.taskId);
  });
  assert.deepEqual(stored, ['t1']);
});

test('the audit export downloads one line per entry, newest first, named by the time', async (t) => {
  const { page } = await openPaused(rig, t);
  await page.evaluate(() => {
    auditService.log('task_failed', undefined, { taskId: 'f1', error: '任务超时' });
    auditService.log('task_complete', 'alice', { taskId: 't1', type: 'compute', earnings: '0.0010' });
  });
  const at = await page.evaluate(() => Date.now());
  const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => auditService.exportAuditLogs())]);
  assert.equal(download.suggestedFilename(), `audit-logs-${at}.txt`);
  const stamp = new Date(at).toISOString();
  assert.equal(await fs.readFile(await download.path(), 'utf8'), [
    `[${stamp}] alice - task_complete - {"taskId":"t1","type":"compute","earnings":"0.0010"}`,
    `[${stamp}] system - task_failed - {"taskId":"f1","error":"任务超时"}`,
  ].join('\n'));
  assert.deepEqual((await logLines(page)).at(-1), ['success', '📄 审计日志已导出']);
});
