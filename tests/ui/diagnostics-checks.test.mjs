// Each diagnostics check on its own: what it measures, where it draws the
// line and the detail it shows when it cannot pass. The page clock is paused,
// so timed round trips read 0 ms and the texts are exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused } from './core-helpers.mjs';
import { installHost, machineFacts, setHostAnswer } from './performance-host.mjs';
import { runCheck } from './diagnostics-helpers.mjs';

const rig = useRig();
const GiB = 1024 ** 3;

function openChecks(t, { host, config, storage } = {}) {
  return openPaused(rig, t, {
    config: { version: '1.0.0', ...config },
    storage,
    beforeLoad: host ? (page) => installHost(page, host) : undefined,
  });
}

function brief(result) {
  return [result.passed, result.details];
}

test('the API check makes one signed-in call and fails on no token, 401, an error reply or success false', async (t) => {
  const { page, service } = await openChecks(t);
  assert.deepEqual(brief(await runCheck(page, 'api')), [false, '未登录，无法验证']);
  assert.equal(service.requestsTo('GET', '/blockchain/wallet/info').length, 0);

  await page.evaluate(() => localStorage.setItem('token', 'tok-c'));
  const cases = [
    [{ status: 401, json: { success: false, message: '令牌无效' } }, [false, '响应时间: 0ms，未授权 (401)']],
    [{ status: 500, json: { success: false, message: '服务异常' } }, [false, '响应时间: 0ms，HTTP 500']],
    [{ json: { success: false, message: '账户已冻结' } }, [false, '响应时间: 0ms，账户已冻结']],
    [{ body: 'not json' }, [false, '响应时间: 0ms，服务返回失败']],
    [{ json: { success: true, data: {} } }, [true, '响应时间: 0ms']],
  ];
  for (const [answer, expected] of cases) {
    service.reply('GET', '/blockchain/wallet/info', answer);
    assert.deepEqual(brief(await runCheck(page, 'api')), expected, JSON.stringify(answer));
  }
  const calls = service.requestsTo('GET', '/blockchain/wallet/info');
  assert.equal(calls.length, cases.length, 'one attempt per check, no retries');
  assert.equal(calls[0].headers.authorization, 'Bearer tok-c');
  // A refused token is reported, not acted on: the user stays signed in.
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), 'tok-c');
});

test('the network check times the service health route and fails on an error status', async (t) => {
  const { page, service } = await openChecks(t);
  service.reply('GET', '/health', { status: 503, json: { success: false } });
  const failed = await runCheck(page, 'network');
  assert.deepEqual([...brief(failed), failed.value], [false, '延迟: 0ms，HTTP 503', 0]);
  service.reply('GET', '/health', { json: { success: true } });
  assert.deepEqual(brief(await runCheck(page, 'network')), [true, '延迟: 0ms']);
});

test('processor and memory checks read the host and fail above 90 % use, below 0.5 GB free or without a host', async (t) => {
  const { page } = await openChecks(t, { host: machineFacts({ cpu: 40.4, usedGiB: 3, totalGiB: 4 }) });
  const cases = [
    [machineFacts({ cpu: 40.4, usedGiB: 3, totalGiB: 4 }), [true, '使用率: 40%'], [true, '可用: 1.0 GB']],
    [machineFacts({ cpu: 95, usedGiB: 3.8, totalGiB: 4 }), [false, '使用率: 95%，超过 90%'], [false, '可用: 0.2 GB，不足 0.5 GB']],
    [{ fail: 'no figures' }, [false, '使用率: 无法读取'], [false, '可用: 无法读取']],
  ];
  for (const [answer, cpu, memory] of cases) {
    await setHostAnswer(page, answer);
    await page.clock.runFor(1500);   // past the shared reading's age
    assert.deepEqual([brief(await runCheck(page, 'cpu')), brief(await runCheck(page, 'memory'))], [cpu, memory],
      JSON.stringify(answer));
  }
});

test('without a host the processor and memory checks fail as unreadable', async (t) => {
  const { page } = await openChecks(t);
  assert.deepEqual([brief(await runCheck(page, 'cpu')), brief(await runCheck(page, 'memory'))],
    [[false, '使用率: 无法读取'], [false, '可用: 无法读取']]);
});

test('the storage check shows quota minus usage and fails below 0.1 GB or without the estimate', async (t) => {
  const { page } = await openChecks(t);
  const cases = [
    [{ quota: 3 * GiB, usage: 0.5 * GiB }, [true, '可用: 2.50 GB']],
    [{ quota: 0.06 * GiB, usage: 0.01 * GiB }, [false, '可用: 0.05 GB，不足 0.10 GB']],
    [null, [false, '可用: 无法读取']],
  ];
  for (const [estimate, expected] of cases) {
    const result = await page.evaluate(async (e) => {
      Object.defineProperty(navigator, 'storage', {
        configurable: true,
        value: e ? { estimate: async () => e } : undefined,
      });
      return runDiagnosticTest(diagnosticTests[2]);
    }, estimate);
    assert.deepEqual(brief(result), expected, JSON.stringify(estimate));
  }
});

test('the database check names the stored values that no longer parse, and leaves plain-text keys alone', async (t) => {
  const { page } = await openChecks(t, {
    storage: { token: 'plain-token', nodeId: 'node-7', appSettings: '{"theme":', checkpoint_t1: 'nope', user: { username: 'a' } },
  });
  assert.deepEqual(brief(await runCheck(page, 'database')), [false, '无法解析: appSettings, checkpoint_t1']);
  await page.evaluate(() => { localStorage.removeItem('appSettings'); localStorage.removeItem('checkpoint_t1'); });
  assert.deepEqual(brief(await runCheck(page, 'database')), [true, '检查通过']);
  assert.equal(await page.evaluate(() => localStorage.getItem('diagnostics_probe')), null, 'the probe leaves nothing behind');

  await page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('QuotaExceededError'); }; });
  assert.deepEqual(brief(await runCheck(page, 'database')), [false, '本地存储不可写: QuotaExceededError']);
});

test('the security check passes in a secure context with working Web Crypto, and fails without it', async (t) => {
  const { page } = await openChecks(t);
  assert.deepEqual(brief(await runCheck(page, 'security')), [true, '检查通过']);
  const broken = await page.evaluate(async () => {
    const subtle = crypto.subtle;
    Object.defineProperty(subtle, 'digest', { configurable: true, value: async () => new ArrayBuffer(32) });
    return runDiagnosticTest(diagnosticTests[6]);
  });
  assert.deepEqual(brief(broken), [false, 'SHA-256 校验失败']);
});

test('the update check asks the service for the latest version and fails when this client is behind', async (t) => {
  const cases = [
    [{ version: '1.0.0' }, { json: { success: true, data: { latestVersion: '1.0.0' } } }, [true, '检查通过']],
    [{ version: '1.0.0' }, { json: { success: true, data: { latestVersion: '1.2.0' } } }, [false, '发现新版本 1.2.0']],
    [{ version: '2.0.0' }, { json: { success: true, data: { latestVersion: '1.10.0' } } }, [true, '检查通过']],
    [{ version: '1.0.0' }, { status: 404, json: { success: false } }, [false, '版本服务: HTTP 404']],
    [{ version: '1.0.0' }, { json: { success: true, data: {} } }, [false, '版本服务: 无效的版本信息']],
  ];
  for (const [config, answer, expected] of cases) {
    const { page, service } = await openChecks(t, { config });
    service.reply('GET', '/system/version', answer);
    assert.deepEqual(brief(await runCheck(page, 'updates')), expected, JSON.stringify([config, answer]));
  }
});

test('a check that throws gives a failed result with the error instead of breaking the run', async (t) => {
  const { page } = await openChecks(t);
  const result = await page.evaluate(() => {
    Storage.prototype.getItem = () => { throw new Error('storage gone'); };
    return runDiagnosticTest(diagnosticTests[1]);
  });
  assert.deepEqual(brief(result), [false, '检查出错: storage gone']);
  assert.deepEqual([result.id, result.name, result.icon], ['api', 'API连接', '🔗']);
  assert.match(result.timestamp, /^\d{4}-\d{2}-\d{2}T/);
});
