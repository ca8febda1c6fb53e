// The automation service: started only for a session stored before the page
// opened, with its own heartbeat and pull, handing tasks to the real executor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig, CLOCK_START } from './harness.mjs';
import { openMachine, until, logLines, waitForLog } from './core-helpers.mjs';
import { machine, TWO_PROCESSORS } from './host-machine.mjs';

const rig = useRig();

function serveAutomation(service, tasks) {
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true } });
  service.reply('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks } } });
  service.replyAlways('POST', '/compute/tasks/pull', { json: { success: true, data: { tasks: [] } } });
}

test('with a stored token the automation service starts 3000 ms after start-up with its own heartbeat and pull', async (t) => {
  const { page, service } = await openMachine(rig, t, {
    storage: { token: 'tok-auto', nodeId: 'node-auto' },
    beforeLoad: () => serveAutomation(rig.service, []),
  });
  await page.clock.runFor(2999);
  assert.equal(await page.evaluate(() => automationService.isRunning), false);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => automationService.isRunning), true);
  assert.deepEqual((await logLines(page)).at(-1), ['success', '🚀 自动化服务已启动']);

  const beat = await service.waitForRequest({ method: 'POST', path: '/compute/clients/heartbeat' });
  assert.equal(beat.headers.authorization, 'Bearer tok-auto');
  const { cpuUsage, memoryUsage, networkLatency, ...rest } = beat.body;
  assert.deepEqual(rest, {
    nodeId: 'node-auto', timestamp: new Date(CLOCK_START + 3000).toISOString(), status: 'online', activeTasks: 0,
  });
  // No host in a plain browser: nothing measured, nothing made up.
  assert.deepEqual({ cpuUsage, memoryUsage }, { cpuUsage: null, memoryUsage: null });
  const ping = await page.evaluate(() => document.getElementById('ping').textContent.trim());
  assert.equal(networkLatency, /^\d+ms$/.test(ping) ? parseInt(ping, 10) : null, `island shows ${ping}`);
  const pull = await service.waitForRequest({ method: 'POST', path: '/compute/tasks/pull' });
  assert.deepEqual(pull.body, { nodeId: 'node-auto', capabilities: { cpu: 2, memory: 4, gpu: false }, maxTasks: 5 });

  await page.clock.runFor(30000);
  await service.waitForRequest({ method: 'POST', path: '/compute/clients/heartbeat' }, { nth: 2 });
  await service.waitForRequest({ method: 'POST', path: '/compute/tasks/pull' }, { nth: 2 });
});

test('the automation heartbeat reports the host\'s measured load', async (t) => {
  const { page, service } = await openMachine(rig, t, {
    storage: { token: 'tok-auto', nodeId: 'node-auto' },
    beforeLoad: async (page) => {
      await machine(page, { hardwareConcurrency: 2, host: { answer: TWO_PROCESSORS } });
      serveAutomation(rig.service, []);
    },
  });
  await page.clock.runFor(3000);
  const beat = await service.waitForRequest({ method: 'POST', path: '/compute/clients/heartbeat' });
  assert.deepEqual([beat.body.cpuUsage, beat.body.memoryUsage], [TWO_PROCESSORS.cpu_usage, TWO_PROCESSORS.memory_usage]);
});

test('the automation service hands its tasks to executeRealTask one after another', async (t) => {
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok-auto', nodeId: 'node-auto' },
    beforeLoad: () => serveAutomation(rig.service, [{ id: 'a1', type: 'hash_calculation' }, { id: 'a2' }]),
  });
  await page.evaluate(() => {
    window.__executed = [];
    window.__finish = [];
    window.executeRealTask = (task) => new Promise((resolve) => {
      window.__executed.push(task.id);
      window.__finish.push(resolve);
    });
  });
  await page.clock.runFor(3000);
  await until(page, () => window.__executed.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__executed), ['a1']);
  await page.evaluate(() => window.__finish[0]());
  await until(page, () => window.__executed.length === 2);
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'info' || level === 'success').map(([, m]) => m), [
    '🔐 安全服务已启动', '🚀 自动化服务已启动', '📥 拉取到 2 个新任务', '⚡ 开始处理真实任务: a1 [hash_calculation]', '⚡ 开始处理真实任务: a2 [compute]',
  ]);
});

test('without the real executor each automation task is logged as failed and the page carries on', async (t) => {
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok-auto', nodeId: 'node-auto' },
    beforeLoad: () => serveAutomation(rig.service, [{ id: 'a1' }, { id: 'a2' }]),
  });
  await page.evaluate(() => { window.executeRealTask = undefined; });
  await page.clock.runFor(3000);
  await waitForLog(page, '❌ 任务处理失败: a2');
  const lines = (await logLines(page)).filter(([level]) => ['info', 'error'].includes(level));
  assert.deepEqual(lines, [
    ['info', '⚡ 开始处理真实任务: a1 [compute]'], ['error', '❌ 任务处理失败: a1'],
    ['info', '⚡ 开始处理真实任务: a2 [compute]'], ['error', '❌ 任务处理失败: a2'],
  ]);
});

test('an automation task whose id or type is no text is logged with "-", and the next task still runs', async (t) => {
  const { page } = await openMachine(rig, t, {
    storage: { token: 'tok-auto', nodeId: 'node-auto' },
    beforeLoad: () => serveAutomation(rig.service, [{ id: { toString: 1 }, type: [[{}]] }, { id: 'a2' }]),
  });
  await page.evaluate(() => {
    window.__executed = [];
    window.executeRealTask = async (task) => { window.__executed.push(task.id); };
  });
  await page.clock.runFor(3000);
  await until(page, () => window.__executed.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__executed), [{ toString: 1 }, 'a2']);
  assert.deepEqual((await logLines(page)).filter(([level]) => level === 'info').map(([, m]) => m),
    ['⚡ 开始处理真实任务: - [-]', '⚡ 开始处理真实任务: a2 [compute]']);
});

test('without a stored token the automation service never starts', async (t) => {
  const { page, service } = await openMachine(rig, t);
  await page.clock.runFor(35000);
  assert.equal(await page.evaluate(() => automationService.isRunning), false);
  assert.equal(service.requestsTo('POST', '/compute/tasks/pull').length, 0);
});
