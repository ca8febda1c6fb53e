// Without a host, in a plain browser, the page computes the four plain task
// types itself; the reference service must take those results as it takes the
// worker's (tasks.test.mjs runs the same types in the real client's worker).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { freePort } from './harness.mjs';
import { startService } from './service.mjs';
import { useRig } from '../ui/harness.mjs';

const execFileP = promisify(execFile);
const PLAIN_TYPES = ['data_analysis', 'compute', 'hash_calculation', 'data_compression'];

const rig = useRig();
let service = null;

before(async () => {
  service = await startService({ port: await freePort(), args: ['--task-types', PLAIN_TYPES.join(',')] });
});
after(async () => { await service?.stop(); });

async function leaseOneOfEach(token, nodeId) {
  const found = new Map();
  for (let pull = 0; pull < 10 && found.size < PLAIN_TYPES.length; pull += 1) {
    const pulled = await service.call('POST', '/compute/tasks/pull', { token, body: { nodeId, maxTasks: 10 } });
    assert.equal(pulled.status, 200, JSON.stringify(pulled.body));
    for (const task of pulled.body.data.tasks) if (!found.has(task.type)) found.set(task.type, task);
  }
  assert.deepEqual([...found.keys()].sort(), [...PLAIN_TYPES].sort());
  return found;
}

test('results the page computes without a host are checked and paid like the worker\'s', async (t) => {
  const login = await service.call('POST', '/auth/login', { body: { email: service.email, password: service.password } });
  assert.equal(login.status, 200, JSON.stringify(login.body));
  const { token, user } = login.body;
  const registered = await service.call('POST', '/compute/clients/register',
    { token, body: { id: 'page-node', node_name: 'page' } });
  const { nodeId } = registered.body;
  assert.ok(nodeId, JSON.stringify(registered.body));

  const { page } = await rig.open(t, {
    config: { serviceUrl: service.api },
    // The page's own pulls stay off: the test hands it the tasks.
    storage: { token, user, nodeId, appSettings: { autoPull: false } },
  });
  assert.equal(await page.evaluate(() => window.__ZEQ__ === undefined), true, 'a plain page has no host');

  const tasks = await leaseOneOfEach(token, nodeId);
  for (const [type, task] of tasks) {
    const outcome = await page.evaluate(async (item) => {
      try {
        const execution = await window.executeRealTask(item);
        return { ok: true, duration: execution.metrics.duration };
      } catch (error) {
        return { ok: false, error: error.message };
      }
    }, task);
    assert.equal(outcome.ok, true, `${type}: ${outcome.error}`);
    assert.ok(outcome.duration > 0, `${type} has a measured duration`);
  }

  const history = await service.call('GET', '/compute/tasks/history', { token });
  const booked = new Map(history.body.data.map((item) => [item.id, item]));
  for (const [type, task] of tasks) {
    assert.ok(booked.get(task.id)?.earnings > 0, `${type} was not paid: ${JSON.stringify(booked.get(task.id))}`);
  }
  const ids = [...tasks.values()].map((task) => `'${task.id.replace(/'/g, "''")}'`).join(',');
  const { stdout } = await execFileP('sqlite3', ['-json', path.join(service.dataDir, 'service.db'),
    `SELECT type, verified FROM tasks WHERE id IN (${ids})`]);
  const rows = JSON.parse(stdout);
  assert.equal(rows.length, PLAIN_TYPES.length);
  for (const row of rows) assert.equal(row.verified, 1, `${row.type} is booked without a verified result`);
});
