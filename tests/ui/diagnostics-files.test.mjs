// The diagnostics view's exports (system log, error log, report) and its
// three repairs: what each really did, and no success text when it did not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openPaused, logLines } from './core-helpers.mjs';
import { closedServiceUrl, showDiagnostics, downloadOf } from './diagnostics-helpers.mjs';

const rig = useRig();

async function openFiles(t, options = {}) {
  const session = await openPaused(rig, t, options);
  await showDiagnostics(session.page);
  return session;
}

function fill(page, entries) {
  return page.evaluate((list) => list.forEach(([level, message]) => addLog(level, message)), entries);
}

test('the error-log export keeps WARN and ERROR entries in either case, the system log every entry, levels upper-cased', async (t) => {
  const { page } = await openFiles(t);
  const empty = await downloadOf(page, 'exportSystemLogs');
  assert.deepEqual(empty, { name: `system-logs-${CLOCK_START}.txt`, text: '' });

  await page.evaluate(() => { logs.length = 0; });
  await fill(page, [['INFO', 'i1'], ['WARN', 'w1'], ['warn', 'w2'], ['SUCCESS', 's1'], ['success', 's2'],
    ['error', 'e1'], ['ERROR', 'e2'], ['DEBUG', 'd1'], ['warning', 'not a level']]);
  const time = await page.evaluate(() => logs[0].time);

  const errors = await downloadOf(page, 'exportErrorLogs');
  assert.equal(errors.name, `error-logs-${CLOCK_START}.txt`);
  assert.equal(errors.text, ['[WARN] w1', '[WARN] w2', '[ERROR] e1', '[ERROR] e2']
    .map((rest) => `[${time}] ${rest}`).join('\n'));

  const all = await downloadOf(page, 'exportSystemLogs');
  const lines = all.text.split('\n');
  assert.equal(lines.length, 9 + 1, 'every entry, the error export\'s own entry included, no final line break');
  assert.deepEqual(lines.slice(0, 3), [`[${time}] [INFO] i1`, `[${time}] [WARN] w1`, `[${time}] [WARN] w2`]);
  assert.equal(lines.at(-1), `[${time}] [SUCCESS] ❌ 错误日志已导出`);
  assert.deepEqual((await logLines(page)).at(-1), ['success', '📄 系统日志已导出']);
});

test('the report holds the program version, the machine, the eight checks and the last 100 of 150 log entries', async (t) => {
  for (const [config, version] of [[{ version: '2.3.4' }, '2.3.4'], [{}, 'unknown']]) {
    const { page } = await openFiles(t, { config });
    await page.evaluate(() => { for (let i = 0; i < 150; i++) addLog(i % 2 ? 'INFO' : 'warn', `m${i}`); });
    const { name, text } = await downloadOf(page, 'exportDiagReport');
    assert.equal(name, `diagnostic-report-${CLOCK_START}.json`);
    const report = JSON.parse(text);
    assert.equal(text, JSON.stringify(report, null, 2));
    const machine = await page.evaluate(() => ({
      os: navigator.platform, browser: navigator.userAgent, resolution: `${screen.width}x${screen.height}`,
    }));
    assert.deepEqual({ ...report, logs: undefined }, {
      timestamp: new Date(CLOCK_START).toISOString(),
      version,
      system: machine,
      diagnostics: [
        { id: 'network', name: '网络连接', icon: '🌐' }, { id: 'api', name: 'API连接', icon: '🔗' },
        { id: 'storage', name: '存储空间', icon: '💾' }, { id: 'cpu', name: 'CPU性能', icon: '💻' },
        { id: 'memory', name: '内存状态', icon: '🧠' }, { id: 'database', name: '数据库', icon: '📊' },
        { id: 'security', name: '安全检查', icon: '🔐' }, { id: 'updates', name: '更新状态', icon: '🔄' },
      ],
      logs: undefined,
    });
    assert.equal(report.logs.length, 100);
    assert.deepEqual([report.logs[0].message, report.logs[99].message], ['m50', 'm149']);
    assert.deepEqual(Object.keys(report.logs[0]), ['time', 'timestamp', 'level', 'message']);
  }
});

// Runs a repair through its button (the confirmation is accepted) and moves
// the clock past its wait; returns the log lines and dialogs it produced.
async function repair(session, name, waitMs) {
  const { page, dialogs } = session;
  const before = (await logLines(page)).length;
  const seen = dialogs.length;
  await page.evaluate((n) => { window.__repair = window[n](); }, name);
  await page.clock.runFor(waitMs);
  await page.evaluate(() => window.__repair);
  return { lines: (await logLines(page)).slice(before), dialogs: dialogs.slice(seen) };
}

test('clearing temporary files empties Cache Storage and the session storage and reports the bytes removed', async (t) => {
  const session = await openFiles(t);
  await session.page.evaluate(async () => {
    const cache = await caches.open('tmp');
    await cache.put('/blob-a', new Response(new Uint8Array(1024 * 1024)));
    await cache.put('/blob-b', new Response(new Uint8Array(512 * 1024)));
    sessionStorage.setItem('a', 'x'.repeat(100000));
  });
  // 1.5 MiB of responses and (1 + 100000) UTF-16 code units of session storage.
  const size = ((1.5 * 1024 * 1024 + 200002) / (1024 * 1024)).toFixed(2);
  assert.equal(size, '1.69');

  const { lines, dialogs } = await repair(session, 'clearTempFiles', 1500);
  assert.deepEqual(lines, [['info', '🧹 正在清理临时文件...'], ['success', `✅ 已清理 ${size} MB 临时文件`]]);
  assert.deepEqual(dialogs.map((d) => d.message), ['确定要清理临时文件吗？', `✅ 清理完成！\n释放了 ${size} MB 空间`]);
  assert.deepEqual(await session.page.evaluate(async () => [await caches.keys(), sessionStorage.length]), [[], 0]);

  // Nothing left: the next run reports nothing freed.
  const again = await repair(session, 'clearTempFiles', 1500);
  assert.deepEqual(again.lines.at(-1), ['success', '✅ 已清理 0.00 MB 临时文件']);
});

test('repairing the database removes only the stored values that no longer parse and says how many', async (t) => {
  const session = await openFiles(t, {
    storage: { username: 'alice', loginHistory: '{broken', notifications: '[]', checkpoint_9: '', user: { username: 'a' } },
  });
  const { lines, dialogs } = await repair(session, 'repairDatabase', 2000);
  assert.deepEqual(lines, [
    ['info', '💾 正在修复数据库...'],
    ['info', '💾 已移除 2 项无法读取的数据: checkpoint_9, loginHistory'],
    ['success', '✅ 数据库修复完成'],
  ]);
  assert.equal(dialogs.at(-1).message, '✅ 数据库修复成功！\n已移除 2 项无法读取的数据: checkpoint_9, loginHistory');
  const kept = await session.page.evaluate(() => Object.keys(localStorage).sort());
  assert.deepEqual(kept, ['notifications', 'user', 'username']);
});

test('the network reset succeeds only when the service answers its health route', async (t) => {
  const session = await openFiles(t);
  session.service.reply('GET', '/health', { json: { success: true } });
  const { lines, dialogs } = await repair(session, 'resetNetwork', 1000);
  assert.deepEqual(lines, [['info', '🌐 正在重置网络...'], ['success', '✅ 网络重置完成']]);
  assert.deepEqual(dialogs.map((d) => d.message), ['确定要重置网络配置吗？\n\n将重新连接到服务器。', '✅ 网络重置成功！\n延迟: 0ms']);
});

const FAILED_REPAIRS = [
  {
    name: 'a cache that cannot be deleted',
    action: 'clearTempFiles', wait: 1500,
    setup: (s) => s.page.evaluate(async () => {
      await (await caches.open('stuck')).put('/x', new Response('abc'));
      CacheStorage.prototype.delete = async () => false;
    }),
    error: '❌ 清理临时文件失败: 缓存 stuck 未能删除（已清理 0.00 MB）',
  },
  {
    name: 'a service answering 503',
    action: 'resetNetwork', wait: 1000,
    setup: (s) => s.service.reply('GET', '/health', { status: 503, json: {} }),
    error: '❌ 网络重置失败: 服务器返回 HTTP 503',
  },
  {
    name: 'a service that is down',
    action: 'resetNetwork', wait: 1000,
    config: async () => ({ serviceUrl: await closedServiceUrl() }),
    error: '❌ 网络重置失败: 无法连接到服务器',
  },
  {
    name: 'local storage refusing writes',
    action: 'repairDatabase', wait: 2000,
    setup: (s) => s.page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('QuotaExceededError'); }; }),
    error: '❌ 数据库修复失败: 本地存储不可写: QuotaExceededError',
  },
];

test('a repair that fails says so and shows no success text', async (t) => {
  for (const c of FAILED_REPAIRS) {
    const session = await openFiles(t, { config: c.config ? await c.config() : {} });
    if (c.setup) await c.setup(session);
    const { lines, dialogs } = await repair(session, c.action, c.wait);
    const said = [...lines.map(([, m]) => m), ...dialogs.slice(1).map((d) => d.message)];
    assert.deepEqual(said.filter((m) => m.startsWith('✅')), [], c.name);
    assert.deepEqual(lines.at(-1), ['ERROR', c.error], c.name);
    assert.equal(dialogs.length, 2, `${c.name}: the confirmation and the failure`);
    assert.match(dialogs[1].message, /^❌ /, c.name);
  }
});

test('a declined confirmation changes nothing', async (t) => {
  const session = await openFiles(t, { storage: { loginHistory: '{broken' } });
  await session.page.evaluate(() => { window.confirm = () => false; sessionStorage.setItem('k', 'v'); });
  for (const action of ['repairDatabase', 'clearTempFiles', 'resetNetwork']) {
    const { lines } = await repair(session, action, 2000);
    assert.deepEqual(lines, [], action);
  }
  assert.deepEqual(await session.page.evaluate(() => [localStorage.getItem('loginHistory'), sessionStorage.getItem('k')]),
    ['{broken', 'v']);
});
