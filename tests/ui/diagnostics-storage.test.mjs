// The storage check inside the host, whose web view has no storage estimate:
// the host measures the room on the filesystem of its profile folder. The
// bridge here is a stand-in answering get_storage_info as the test says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused } from './core-helpers.mjs';
import { runCheck, runFinished, rows, showDiagnostics, summary } from './diagnostics-helpers.mjs';

const rig = useRig();
const GiB = 1024 ** 3;

// A web view without navigator.storage and a host bridge whose
// get_storage_info does what window.__storageAnswer says at the call:
// { answer }, { fail } (rejects with that text), { throws } or { never: true }.
function hostWithoutEstimate(page, first) {
  return page.addInitScript((answer) => {
    Object.defineProperty(Navigator.prototype, 'storage', { get: () => undefined, configurable: true });
    window.__storageAnswer = answer;
    window.__hostCalls = [];
    const invoke = (cmd, args) => {
      window.__hostCalls.push([cmd, args]);
      if (cmd !== 'get_storage_info') return Promise.reject(`unknown command ${cmd}`);
      const now = window.__storageAnswer;
      if (now.fail) return Promise.reject(now.fail);
      if (now.throws) throw new Error(now.throws);
      if (now.never) return new Promise(() => {});
      return Promise.resolve(now.answer);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  }, first);
}

function figures(freeGiB) {
  return { answer: { free_bytes: freeGiB * GiB, total_bytes: 200 * GiB, used_bytes: 5 * 1024 ** 2 } };
}

// The page asks the host for its machine figures on its own; only these count here.
function storageCalls(page) {
  return page.evaluate(() => window.__hostCalls.filter(([cmd]) => cmd === 'get_storage_info'));
}

function brief(result) {
  return [result.passed, result.details];
}

test('without an estimate the check shows the host\'s free bytes, with the same floor and failure text', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: (p) => hostWithoutEstimate(p, figures(2.5)) });
  const cases = [
    [figures(2.5), [true, '可用: 2.50 GB']],
    [figures(0.05), [false, '可用: 0.05 GB，不足 0.10 GB']],
    [{ fail: '读取存储空间失败: /home/u/.local/share/com.qx.zeq-edge-dorvan: No such file or directory' },
      [false, '可用: 无法读取']],
    [{ throws: 'bridge gone' }, [false, '可用: 无法读取']],
    [{ answer: { free_bytes: '2684354560', total_bytes: 1, used_bytes: 0 } }, [false, '可用: 无法读取']],
    [{ answer: { total_bytes: 200 * GiB } }, [false, '可用: 无法读取']],
    [{ answer: null }, [false, '可用: 无法读取']],
  ];
  for (const [answer, expected] of cases) {
    await page.evaluate((a) => { window.__storageAnswer = a; }, answer);
    const result = await runCheck(page, 'storage');
    assert.deepEqual(brief(result), expected, JSON.stringify(answer));
    if (expected[0]) assert.equal(result.value, 2.5);
  }
  assert.deepEqual(await storageCalls(page), Array(cases.length).fill(['get_storage_info', {}]));
});

test('a host that never answers fails the check after the reading time-out', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: (p) => hostWithoutEstimate(p, { never: true }) });
  await page.evaluate(() => {
    window.__storage = runDiagnosticTest(diagnosticTests.find((d) => d.id === 'storage'));
  });
  await page.clock.runFor(3000);
  assert.deepEqual(brief(await page.evaluate(() => window.__storage)), [false, '可用: 无法读取']);
});

test('where the web view has an estimate the host is not asked', async (t) => {
  const { page } = await openPaused(rig, t, { beforeLoad: (p) => hostWithoutEstimate(p, figures(50)) });
  const result = await page.evaluate(() => {
    Object.defineProperty(navigator, 'storage', {
      configurable: true, value: { estimate: async () => ({ quota: 3 * 1024 ** 3, usage: 1024 ** 3 }) },
    });
    return runDiagnosticTest(diagnosticTests.find((d) => d.id === 'storage'));
  });
  assert.deepEqual(brief(result), [true, '可用: 2.00 GB']);
  assert.deepEqual(await storageCalls(page), []);
});

test('a full run shows the host\'s figure in the storage row and the storage card', async (t) => {
  const session = await rig.open(t, { navigate: false, config: { version: '1.0.0' } });
  await hostWithoutEstimate(session.page, figures(37.125));
  await session.goto();
  const { page } = session;
  await showDiagnostics(page);
  await page.click('#diag-run-btn');
  await runFinished(page);
  const storageRow = (await rows(page))[2];
  assert.deepEqual([storageRow.name, storageRow.details, storageRow.badge], ['存储空间', '可用: 37.13 GB', '✅ 通过']);
  const cards = await summary(page);
  assert.deepEqual([cards['diag-storage-status'], cards['diag-storage-free']], ['充足', '37.13 GB']);
});
