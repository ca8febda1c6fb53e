// The task sandbox (time limit, cancellation, measured load), the machine-load
// sample, encryption and digests, access control and the audit log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines, until, untilConsole } from './core-helpers.mjs';

const rig = useRig();

// A stand-in for the host bridge: every call is counted, and the answer to
// get_system_info is whatever window.__hostAnswer() gives at the time.
function fakeHost(page) {
  return page.addInitScript(() => {
    window.__hostCalls = 0;
    window.__hostAnswer = () => Promise.resolve({ cpu_usage: 37.5, memory_used: 123456789 });
    window.__ZEQ__ = {
      invoke(cmd) {
        if (cmd !== 'get_system_info') return Promise.reject(`unexpected command ${cmd}`);
        window.__hostCalls += 1;
        return window.__hostAnswer();
      },
    };
  });
}

function openSandbox(t, options = {}) {
  return openPaused(rig, t, { beforeLoad: fakeHost, ...options });
}

// Starts a sandboxed run in the page; its outcome lands in window.__outcomes[name].
function startRun(page, name, taskId, workSource) {
  return page.evaluate(([n, id, source]) => {
    window.__outcomes = window.__outcomes || {};
    // eslint-disable-next-line no-new-func
    const work = new Function(`return (${source});`)();
    securitySandbox.executeInSandbox(id, work).then(
      (result) => { window.__outcomes[n] = { result }; },
      (error) => { window.__outcomes[n] = { error: error.message, sameError: error === window.__thrown }; });
  }, [name, taskId, workSource]);
}

const outcome = (page, name) => page.evaluate((n) => (window.__outcomes || {})[n], name);
const record = (page, id) => page.evaluate((i) => securitySandbox.getSandboxStatus(i) || null, id);
const hostCalls = (page) => page.evaluate(() => window.__hostCalls);
const linesAbout = async (page, id) => (await logLines(page)).filter(([, m]) => m.includes(` ${id} `));

test('a run that ends in 2 s completes with its result, is sampled from the host every second and its record goes 5000 ms later', async (t) => {
  const { page } = await openSandbox(t);
  await page.evaluate(() => Object.defineProperty(performance, 'memory', { configurable: true, value: { usedJSHeapSize: 10000000 } }));
  await startRun(page, 'quick', 'ok-1', `(signal) => {
    window.__signalSeen = signal instanceof AbortSignal && !signal.aborted;
    return new Promise((resolve) => setTimeout(() => resolve({ answer: 42 }), 2000));
  }`);
  // Other scripts may ask the host too; only the sandbox's questions count here.
  const callsBefore = await hostCalls(page);
  assert.equal((await record(page, 'ok-1')).status, 'running');
  assert.deepEqual((await record(page, 'ok-1')).resources,
    { cpuUsage: null, memoryUsage: null, startTime: CLOCK_START }, 'nothing is measured before the first sample');

  await page.clock.runFor(1000);
  await until(page, () => securitySandbox.getSandboxStatus('ok-1').resources.cpuUsage !== null);
  const sampled = (await record(page, 'ok-1')).resources;
  assert.deepEqual([sampled.cpuUsage, sampled.memoryUsage], [37.5, 10000000 / 1048576]);

  await page.clock.runFor(1000);
  await until(page, () => window.__outcomes.quick);
  assert.deepEqual(await outcome(page, 'quick'), { result: { answer: 42 } });
  assert.equal(await page.evaluate(() => window.__signalSeen), true);
  assert.equal((await record(page, 'ok-1')).status, 'completed');
  assert.deepEqual(await linesAbout(page, 'ok-1'), [['success', '✅ 任务 ok-1 在沙盒中执行成功']]);

  const calls = await hostCalls(page);
  assert.equal(calls - callsBefore, 2, 'one sample a second');
  await page.clock.runFor(4999);
  assert.equal((await record(page, 'ok-1')).status, 'completed');
  await page.clock.runFor(1);
  assert.equal(await record(page, 'ok-1'), null);
  assert.equal(await hostCalls(page), calls, 'sampling went on after the work ended');
});

test('at the time limit the run fails with 任务超时 at once, the work is aborted and stops, sampling stops and a late result changes nothing', async (t) => {
  const { page } = await openSandbox(t);
  // One work obeys its signal (and counts its steps); the other ignores it
  // and resolves long after the limit.
  await startRun(page, 'obeys', 'slow-1', `(signal) => new Promise((resolve, reject) => {
    window.__signal = signal;
    window.__steps = 0;
    const id = setInterval(() => {
      if (signal.aborted) { clearInterval(id); reject(signal.reason); return; }
      window.__steps += 1;
    }, 1000);
  })`);
  await startRun(page, 'ignores', 'slow-2', `() => new Promise((resolve) => setTimeout(() => resolve('late result'), 400000))`);

  await page.clock.runFor(299999);
  assert.equal(await outcome(page, 'obeys'), undefined);
  assert.equal(await page.evaluate(() => window.__signal.aborted), false);
  await page.clock.runFor(1);
  await until(page, () => window.__outcomes.obeys && window.__outcomes.ignores);
  assert.equal((await outcome(page, 'obeys')).error, '任务超时');
  assert.equal((await outcome(page, 'ignores')).error, '任务超时');
  assert.deepEqual(await page.evaluate(() => [window.__signal.aborted, window.__signal.reason.message]), [true, '任务超时']);
  for (const id of ['slow-1', 'slow-2']) {
    assert.equal((await record(page, id)).status, 'failed');
    assert.deepEqual(await linesAbout(page, id), [['error', `❌ 沙盒任务 ${id} 执行失败: 任务超时`]]);
  }

  const steps = await page.evaluate(() => window.__steps);
  const calls = await hostCalls(page);
  assert.ok(steps >= 299, String(steps));
  await page.clock.runFor(5000);
  assert.equal(await record(page, 'slow-1'), null);
  // The ignoring work resolves at 400 000 ms: nothing may call that a success.
  await page.clock.runFor(100000);
  assert.equal(await page.evaluate(() => window.__steps), steps, 'the aborted work kept running');
  assert.equal(await hostCalls(page), calls, 'sampling went on after the time limit');
  assert.equal((await outcome(page, 'ignores')).error, '任务超时');
  assert.ok(!(await logLines(page)).some(([, m]) => m.startsWith('✅ 任务 slow-')), 'a late result was logged as a success');
});

test('a failing work marks the record failed, logs it and passes the same error on', async (t) => {
  const { page } = await openSandbox(t);
  await startRun(page, 'fails', 'bad-1', `() => new Promise((resolve, reject) => setTimeout(() => {
    window.__thrown = new Error('训练失败');
    reject(window.__thrown);
  }, 1500))`);
  await page.clock.runFor(1500);
  await until(page, () => window.__outcomes.fails);
  assert.deepEqual(await outcome(page, 'fails'), { error: '训练失败', sameError: true });
  assert.equal((await record(page, 'bad-1')).status, 'failed');
  assert.deepEqual(await linesAbout(page, 'bad-1'), [['error', '❌ 沙盒任务 bad-1 执行失败: 训练失败']]);
  const calls = await hostCalls(page);
  await page.clock.runFor(3000);
  assert.equal(await hostCalls(page), calls, 'sampling went on after the work failed');
});

test('the machine-load sample holds only measured figures: the host processor figure and the page heap in MB, else null', async (t) => {
  const { page } = await openSandbox(t);
  const cases = [
    { name: 'host answers', host: 'ok', heap: 52428800, want: { cpuUsage: 37.5, memoryUsage: 50 } },
    { name: 'host refuses', host: 'reject', heap: 1048576, want: { cpuUsage: null, memoryUsage: 1 } },
    { name: 'figure is text', host: 'text', heap: null, want: { cpuUsage: null, memoryUsage: null } },
    { name: 'answer is null', host: 'null', heap: Number.NaN, want: { cpuUsage: null, memoryUsage: null } },
    { name: 'no host', host: 'none', heap: 0, want: { cpuUsage: null, memoryUsage: 0 } },
  ];
  for (const c of cases) {
    const got = await page.evaluate(async ({ host, heap }) => {
      window.__hostAnswer = {
        ok: () => Promise.resolve({ cpu_usage: 37.5 }),
        reject: () => Promise.reject('请求失败: bridge down'),
        text: () => Promise.resolve({ cpu_usage: '37.5' }),
        null: () => Promise.resolve(null),
      }[host];
      if (host === 'none') delete window.__ZEQ__;
      Object.defineProperty(performance, 'memory', {
        configurable: true,
        value: heap === null ? undefined : { usedJSHeapSize: heap },
      });
      return sampleMachineLoad();
    }, { host: c.host, heap: c.heap });
    assert.deepEqual(got, c.want, c.name);
  }
});

test('lowered limits warn on measured figures above them and never on missing ones', async (t) => {
  const { page } = await openSandbox(t);
  await page.evaluate(() => securitySandbox.setResourceLimits({ cpu: 50, memory: 40 }));
  assert.deepEqual(await page.evaluate(() => securitySandbox.resourceLimits), { cpu: 50, memory: 40, timeout: 300000 });
  assert.deepEqual((await logLines(page)).at(-1), ['info', '🔧 沙盒资源限制已更新']);

  await page.evaluate(() => {
    window.__hostAnswer = () => Promise.resolve({ cpu_usage: 65.26 });
    Object.defineProperty(performance, 'memory', { configurable: true, value: { usedJSHeapSize: 41.25 * 1048576 } });
  });
  await startRun(page, 'hot', 'hot-1', `() => new Promise((resolve) => setTimeout(resolve, 1500))`);
  await page.clock.runFor(1000);
  await until(page, () => logs.some((l) => l.level === 'warn'));
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'warn'), [
    ['warn', '⚠️ 任务 hot-1 CPU使用率过高: 65.3%'],
    ['warn', '⚠️ 任务 hot-1 内存使用过高: 41.3MB'],
  ]);

  // Nothing measurable: the figures read null and nothing is said.
  await page.evaluate(() => {
    window.__hostAnswer = () => Promise.reject('请求失败');
    Object.defineProperty(performance, 'memory', { configurable: true, value: undefined });
  });
  await startRun(page, 'blind', 'blind-1', `() => new Promise((resolve) => setTimeout(resolve, 2500))`);
  await page.clock.runFor(2000);
  await until(page, () => window.__outcomes.hot);
  assert.deepEqual((await record(page, 'blind-1')).resources,
    { cpuUsage: null, memoryUsage: null, startTime: CLOCK_START + 1000 });
  assert.equal((await logLines(page)).filter(([level]) => level === 'warn').length, 2);
});

test('the audit log keeps 1000 entries, newest first, and stores the newest 100; the user is the one named, else system', async (t) => {
  const { page } = await openSandbox(t);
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
  const { page } = await openSandbox(t);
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
  const { page } = await openSandbox(t);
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
  const stored = ['not json', '{"10.0.0.1": true}', '"10.0.0.1"', 'null'];
  for (const value of stored) {
    const { page } = await openSandbox(t, { storage: { audit_logs: value, ip_whitelist: value } });
    const got = await page.evaluate(() => {
      const before = [accessControl.checkIPWhitelist('10.0.0.1'), accessControl.checkIPWhitelist('10.0.0.2')];
      accessControl.addToWhitelist('10.0.0.1');
      auditService.log('task_complete', 'alice', {});
      return {
        first: logs[0].message,
        before,
        after: [accessControl.checkIPWhitelist('10.0.0.1'), accessControl.checkIPWhitelist('10.0.0.2')],
        list: localStorage.getItem('ip_whitelist'),
        audit: auditService.auditLogs.length,
      };
    });
    assert.deepEqual(got, {
      first: '🔐 安全服务已启动', before: [true, true], after: [true, false], list: '["10.0.0.1"]', audit: 1,
    }, value);
  }
});

test('roles decide permissions, grants do not, and the allow-list admits everyone until it has an entry', async (t) => {
  const { page } = await openSandbox(t);
  const got = await page.evaluate(() => {
    const ask = (user) => ['read', 'execute', 'write', 'delete'].map((p) => accessControl.hasPermission(user, p));
    const plain = { id: 'u1' };
    const rows = {
      plain: ask(plain), admin: ask({ id: 'a', role: 'admin' }), user: ask({ id: 'b', role: 'user' }),
      guest: ask({ id: 'g', role: 'guest' }), unknown: ask({ id: 'x', role: 'root' }),
    };
    accessControl.grantPermission(plain, 'write');
    rows.granted = ask(plain);
    accessControl.revokePermission(plain, 'write');
    rows.allowAllEmpty = accessControl.checkIPWhitelist('192.168.1.9');
    accessControl.addToWhitelist('127.0.0.1');
    accessControl.addToWhitelist('127.0.0.1');
    rows.listed = [accessControl.checkIPWhitelist('127.0.0.1'), accessControl.checkIPWhitelist('192.168.1.9')];
    rows.stored = localStorage.getItem('ip_whitelist');
    return rows;
  });
  assert.deepEqual(got, {
    plain: [true, true, false, false],
    admin: [true, true, true, true],
    user: [true, true, false, false],
    guest: [true, false, false, false],
    unknown: [false, false, false, false],
    granted: [true, true, false, false],
    allowAllEmpty: true,
    listed: [true, false],
    stored: '["127.0.0.1"]',
  });
  assert.deepEqual((await logLines(page)).slice(-3), [
    ['info', '🔐 已授予用户 u1 权限: write'],
    ['info', '🔐 已撤销用户 u1 权限: write'],
    ['success', '✅ IP 127.0.0.1 已添加到白名单'],
  ]);
});

test('AES-GCM round trip of a value with non-ASCII text; a changed tag, cipher byte or key fails', async (t) => {
  const { page } = await openSandbox(t);
  const value = { task: '图像处理 ✓', n: [1, 2.5, null], nested: { ok: true } };
  const got = await page.evaluate(async (v) => {
    const key = await encryptionService.generateKey();
    const payload = await encryptionService.encrypt(v, key);
    const back = await encryptionService.decrypt(payload.encrypted, payload.iv, key);
    const again = await encryptionService.encrypt(v, key);
    const attempt = async (bytes, iv, k) => {
      try { await encryptionService.decrypt(bytes, iv, k); return 'decrypted'; } catch (error) { return error.name; }
    };
    const lastTagByte = payload.encrypted.slice();
    lastTagByte[lastTagByte.length - 1] ^= 1;
    const firstCipherByte = payload.encrypted.slice();
    firstCipherByte[0] ^= 0x80;
    return {
      back,
      length: payload.encrypted.length,
      plainLength: new TextEncoder().encode(JSON.stringify(v)).length,
      iv: payload.iv.length,
      bytesOk: payload.encrypted.every((b) => Number.isInteger(b) && b >= 0 && b <= 255),
      freshIv: JSON.stringify(again.iv) !== JSON.stringify(payload.iv),
      extractable: key.extractable,
      tag: await attempt(lastTagByte, payload.iv, key),
      cipher: await attempt(firstCipherByte, payload.iv, key),
      wrongKey: await attempt(payload.encrypted, payload.iv, await encryptionService.generateKey()),
    };
  }, value);
  assert.deepEqual(got.back, value);
  assert.equal(got.length, got.plainLength + 16, 'cipher text followed by a 16-byte tag');
  assert.equal(got.iv, 12);
  assert.ok(got.bytesOk);
  assert.ok(got.freshIv);
  assert.equal(got.extractable, true);
  assert.deepEqual([got.tag, got.cipher, got.wrongKey], ['OperationError', 'OperationError', 'OperationError']);
});

test('hash gives SHA-256 of the UTF-8 text as lower-case hex', async (t) => {
  const { page } = await openSandbox(t);
  const texts = ['', 'abc', '边缘算力 ZEQ ✓ 😀'];
  const got = await page.evaluate((list) => Promise.all(list.map((s) => encryptionService.hash(s))), texts);
  assert.deepEqual(got, [
    'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    createHash('sha256').update(texts[2], 'utf8').digest('hex'),
  ]);
});

test('the audit export downloads one line per entry, newest first, named by the time', async (t) => {
  const { page } = await openSandbox(t);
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

test('start-up writes the five console lines and the first line of the activity log', async (t) => {
  const session = await openSandbox(t);
  await untilConsole(session, '• 安全审计: ✅');
  const texts = session.consoleMessages.map((m) => m.text);
  const start = texts.indexOf('🔐 安全服务已初始化');
  assert.deepEqual(texts.slice(start, start + 5),
    ['🔐 安全服务已初始化', '• 沙盒隔离: ✅', '• 数据加密: ✅', '• 访问控制: ✅', '• 安全审计: ✅']);
  assert.deepEqual((await logLines(session.page))[0], ['success', '🔐 安全服务已启动']);
});
