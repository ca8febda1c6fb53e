// Saved settings that take effect: what the activity log keeps, and the
// host's start-up options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines, waitForLog } from './core-helpers.mjs';
import { openSettings, saveWith, fakeHost, hostCalls } from './settings-helpers.mjs';

const rig = useRig();

test('the saved log level decides which entries the activity log keeps, whatever case the level is written in', async (t) => {
  const { page } = await openSettings(rig, t);
  const batch = ['ERROR', 'error', 'WARN', 'warn', 'INFO', 'SUCCESS', 'success', 'other', 'DEBUG'];
  const kept = async () => {
    await page.evaluate((levels) => {
      logs.length = 0;
      levels.forEach((level) => addLog(level, `a ${level} entry`));
    }, batch);
    return (await logLines(page)).map(([level]) => level);
  };
  // Nothing saved: every entry is kept, as the client is built.
  assert.deepEqual(await kept(), batch);
  const cases = [
    ['error', ['ERROR', 'error']],
    ['warn', ['ERROR', 'error', 'WARN', 'warn']],
    ['info', ['ERROR', 'error', 'WARN', 'warn', 'INFO', 'SUCCESS', 'success', 'other']],
    ['debug', batch],
  ];
  for (const [level, expected] of cases) {
    await saveWith(page, { 'log-level': level });
    assert.deepEqual(await kept(), expected, level);
  }
});

test('start-up options are handed to the host when they change; a refusal is logged with the host\'s text', async (t) => {
  const { page } = await openSettings(rig, t, {
    beforeLoad: (p) => fakeHost(p, {
      set_autostart: { enabled: false, path: '/home/u/.config/autostart/com.qx.zeq-edge-dorvan.desktop' },
      set_start_minimized: { reject: '设置启动时最小化失败: 只读文件系统' },
    }),
  });
  await saveWith(page, { 'auto-start': false });
  assert.deepEqual(await hostCalls(page), [
    ['set_autostart', { enabled: false }],
    ['set_start_minimized', { enabled: true }],
  ]);
  await waitForLog(page, '设置启动时最小化失败: 只读文件系统');
  assert.ok((await logLines(page)).some(([level, m]) => level === 'WARN' && m === '设置启动时最小化失败: 只读文件系统'));

  // Saved again unchanged: nothing to tell. Changed: only what changed.
  await saveWith(page, {});
  await saveWith(page, { 'auto-start': true });
  assert.deepEqual((await hostCalls(page)).slice(2), [['set_autostart', { enabled: true }]]);
});
