// The reference service as the end-to-end tests run it: on the address the
// client binary was built for, with its own data folder and demo password.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

import { buildDir, startDisplay, waitFor } from './harness.mjs';

// The service base URL compiled into the client, from the build's CMake cache.
export function builtServiceUrl() {
  const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const match = cache.match(/^ZEQ_SERVICE_URL:\w+=(.*)$/m);
  return match ? match[1].trim() : 'http://127.0.0.1:8790/api/v1';
}

// The loopback port of that URL, or null when the client was built for a remote service.
export function builtServicePort() {
  const url = new URL(builtServiceUrl());
  const local = url.protocol === 'http:' && ['127.0.0.1', 'localhost'].includes(url.hostname);
  return local ? Number(url.port || 80) : null;
}

// `args`: more of the service's options. `background`: in a session of its
// own at idle priority with its autogroup at nice 19, so that it takes this
// machine's processor only when nothing else wants it, as a remote service
// would take none of it (the benchmarks measure the client beside it).
export async function startService({ port = builtServicePort(), args = [], background = false } = {}) {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'zeq-e2e-service-'));
  const password = randomBytes(9).toString('base64url');
  const program = [path.join(buildDir, 'zeq-service'), '--port', String(port), '--data', dataDir, '--quiet', ...args];
  const [command, ...rest] = background ? ['chrt', '--idle', '0', ...program] : program;
  const child = spawn(command, rest, {
    env: { ...process.env, ZEQ_DEMO_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: background,
  });
  if (background) writeFileSync(`/proc/${child.pid}/autogroup`, '19');
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`zeq-service exited: ${output}`);
    return (await fetch(`${base}/health`)).ok;
  }, { what: `zeq-service on port ${port}` });

  return {
    base,
    pid: child.pid,
    api: `${base}/api/v1`,
    email: 'demo@zeq.local',
    password,
    // The store lives here; tests may write to it as another kind of booking would.
    dataDir,
    get output() { return output; },
    async call(method, route, { token, apiKey, body } = {}) {
      const response = await fetch(`${base}/api/v1${route}`, {
        method,
        headers: {
          'Content-Type': 'application/json',
          ...(token ? { Authorization: `Bearer ${token}` } : {}),
          ...(apiKey ? { 'X-API-Key': apiKey } : {}),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, body: await response.json() };
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

// A display and the reference service for the tests of one file, started
// before them and stopped after: `rig.screen`, and `rig.service` (null when
// the client was built for a remote service).
export function useDisplayAndService() {
  const rig = { screen: null, service: null };
  before(async () => {
    rig.screen = await startDisplay();
    if (builtServicePort()) rig.service = await startService();
  });
  after(async () => {
    await rig.service?.stop();
    await rig.screen?.stop();
  });
  return rig;
}
