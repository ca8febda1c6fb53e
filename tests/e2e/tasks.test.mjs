// Tasks of every type run in the real client's worker processes against the
// reference service: each is computed, submitted, checked by the service and
// paid; a task out of time leaves no worker behind; a crashing workload fails
// only its own task.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { Driver, makeProfile, waitFor } from './harness.mjs';
import { builtServicePort, useDisplayAndService } from './service.mjs';

const execFileP = promisify(execFile);
const rig = useDisplayAndService();

const TYPES = ['image_processing', 'data_analysis', 'ai_inference', 'video_encoding',
  'model_training', 'compute', 'hash_calculation', 'data_compression'];

const pgrep = async (args) => {
  const out = await execFileP('pgrep', args).catch(() => ({ stdout: '' }));
  return out.stdout.split('\n').filter(Boolean).map(Number);
};

// The worker processes the client has started: the children of its launcher.
async function workerPids(clientPid) {
  const launchers = await pgrep(['-P', String(clientPid), '-f', '--', '--worker-launcher']);
  return launchers.length ? pgrep(['-P', launchers.join(',')]) : [];
}

async function signIn(driver) {
  // The page's own pulls stay off: this test hands the tasks over itself.
  await driver.execute('localStorage.setItem("appSettings", JSON.stringify({ autoPull: false }))');
  await driver.signIn(rig.service.email, rig.service.password);
  return driver.waitForScript('return localStorage.getItem("token")', { what: 'a session token' });
}

// Leases tasks for nodes of the account's own until `wanted` says enough:
// a node may hold 20 tasks, a pull hands out 10, and the types come at random.
async function leaseUntil(token, label, wanted) {
  const found = new Map();
  for (let node = 0; node < 8 && !wanted(found); node += 1) {
    const registered = await rig.service.call('POST', '/compute/clients/register',
      { token, body: { id: `e2e-${label}-${node}`, node_name: 'e2e' } });
    assert.equal(registered.status, 200, JSON.stringify(registered.body));
    for (let pull = 0; pull < 2; pull += 1) {
      const pulled = await rig.service.call('POST', '/compute/tasks/pull',
        { token, body: { nodeId: registered.body.nodeId, maxTasks: 10 } });
      assert.equal(pulled.status, 200, JSON.stringify(pulled.body));
      for (const task of pulled.body.data.tasks) {
        if (!found.has(task.type)) found.set(task.type, { task, node: registered.body.nodeId });
      }
    }
  }
  return found;
}

async function oneTaskOfEachType(token) {
  const found = await leaseUntil(token, 'types', (f) => f.size === TYPES.length);
  assert.deepEqual([...found.keys()].sort(), [...TYPES].sort(), 'the service handed out every type');
  return found;
}

function storeRows(sql) {
  return execFileP('sqlite3', ['-json', path.join(rig.service.dataDir, 'service.db'), sql])
    .then(({ stdout }) => (stdout.trim() ? JSON.parse(stdout) : []));
}

test('every task type runs in a worker process, is checked by the service and paid',
  { skip: builtServicePort() ? false : 'the client was built for a remote service', timeout: 900000 }, async () => {
    const profile = await makeProfile();
    const driver = await Driver.start(rig.screen.display, profile);
    try {
      const token = await signIn(driver);
      const tasks = await oneTaskOfEachType(token);

      for (const type of TYPES) {
        const { task, node } = tasks.get(type);
        // The result names the node that holds the task, as the page's own would.
        const outcome = await driver.executeAsync(`localStorage.setItem('nodeId', arguments[1]);
          const execution = await window.executeRealTask(arguments[0]); return execution;`, task, node);
        assert.equal(outcome.ok, true, `${type}: ${outcome.error}`);
        assert.equal(outcome.value.status, 'success');
        assert.ok(outcome.value.metrics.duration > 0, `${type} has a measured duration`);
      }

      const history = await rig.service.call('GET', '/compute/tasks/history', { token });
      assert.equal(history.status, 200);
      const booked = new Map(history.body.data.map((item) => [item.id, item]));
      for (const [type, { task }] of tasks) {
        assert.ok(booked.get(task.id)?.earnings > 0, `${type} was not paid: ${JSON.stringify(booked.get(task.id))}`);
      }
      const ids = [...tasks.values()].map(({ task }) => `'${task.id.replace(/'/g, "''")}'`).join(',');
      const rows = await storeRows(`SELECT id, type, verified, earned_units FROM tasks WHERE id IN (${ids})`);
      assert.equal(rows.length, TYPES.length);
      for (const row of rows) {
        assert.equal(row.verified, 1, `${row.type} is booked without a verified result`);
        assert.ok(row.earned_units > 0, `${row.type} earned nothing`);
      }
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });

test('a task past its time limit leaves no worker, and a crashing workload fails only its task',
  { skip: builtServicePort() ? false : 'the client was built for a remote service', timeout: 600000 }, async () => {
    const profile = await makeProfile();
    const driver = await Driver.start(rig.screen.display, profile, { env: { ZEQ_WORKER_TEST_HOOKS: '1' } });
    try {
      const token = await signIn(driver);
      const clientPid = await driver.clientPid();
      const host = `const host = window.__ZEQ__;
        const limits = { threads: 1, cpuPercent: 100, memoryMb: 1024, releaseMemory: false, concurrency: 2, priority: 0 };`;

      // A task that outlives its limit is ended with its worker, even with
      // workers kept between tasks.
      const late = await driver.executeAsync(`${host}
        try {
          await host.invoke('run_task', { taskId: 'late', type: 'test.sleep', params: { ms: 600000 }, limits, timeLimitMs: 1500 });
          return 'finished';
        } catch (error) { return error.message || String(error); }`);
      assert.equal(late.ok, true, late.error);
      assert.equal(late.value, '任务超时');
      await waitFor(async () => (await workerPids(clientPid)).length === 0,
        { timeout: 20000, what: 'no worker left after the time limit' });

      // The page's own route: the sandbox's limit cancels the host's work.
      const { task } = (await leaseUntil(token, 'limit', (f) => f.has('video_encoding'))).get('video_encoding') || {};
      assert.ok(task, 'the service handed out a video task');
      const cut = await driver.executeAsync(`
        window.securitySandbox.resourceLimits.timeout = 300;
        try { await window.executeRealTask(arguments[0]); return 'finished'; }
        catch (error) { return error.message || String(error); }`, task);
      assert.equal(cut.ok, true, cut.error);
      assert.notEqual(cut.value, 'finished');
      await waitFor(async () => (await workerPids(clientPid)).length === 0,
        { timeout: 20000, what: 'no worker left after the sandbox cancelled the task' });

      const crash = await driver.executeAsync(`${host}
        try { await host.invoke('run_task', { taskId: 'crash', type: 'test.crash', params: {}, limits, timeLimitMs: 0 }); return 'finished'; }
        catch (error) { return error.message || String(error); }`);
      assert.equal(crash.ok, true, crash.error);
      assert.match(crash.value, /^任务进程异常退出/);

      const next = await driver.executeAsync(`${host}
        const reply = await host.invoke('run_task', { taskId: 'next', type: 'compute', params: { complexity: 100000 }, limits, timeLimitMs: 0 });
        return reply.result;`);
      assert.equal(next.ok, true, next.error);
      assert.equal(next.value.computed, true);
      assert.equal(next.value.complexity, 100000);
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });
