// The programs the page benchmarks compare: our client, Debian's bare
// WebKitGTK browser (the same engine as ours) and Chromium in app mode, each
// started on an X display with a fresh profile, as the leader of a session of
// its own so that every process it starts can be found and ended with it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

import { clientBinary, sleep } from '../../tests/e2e/harness.mjs';
import { programProcesses } from './footprint.mjs';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const CHROMIUM = '/usr/bin/chromium';

// Our client's window is 800x600; Chromium is given the same. MiniBrowser
// ignores any size asked of it (its --geometry is a no-op) and opens at its
// own 1024x768, toolbar included.
const WINDOW = { width: 800, height: 600 };

// What the harness gives the client, for all three: a profile of its own and
// no accessibility bus to wait for.
function environment(display, profile) {
  const env = { ...process.env, ...profile.env, DISPLAY: display, NO_AT_BRIDGE: '1', GTK_A11Y: 'none' };
  delete env.WAYLAND_DISPLAY;
  return env;
}

// How each program is started on `url` (ours ignores it: it serves its own
// bundle). `binary` lets a benchmark compare builds of the client.
export const programs = {
  ours: ({ binary = clientBinary } = {}) => ({ command: binary, args: () => [] }),
  minibrowser: () => ({ command: MINIBROWSER, args: (url) => [url] }),
  // The bare browser drawing the way our client does, without accelerated
  // compositing (which on a machine without a GPU means GL in software).
  'minibrowser-nogl': () => ({ command: MINIBROWSER, args: (url) => [url], env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } }),
  chromium: () => ({
    command: CHROMIUM,
    args: (url, profile) => [
      `--app=${url}`, `--user-data-dir=${profile.root}/chromium`, '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--password-store=basic',
      `--window-size=${WINDOW.width},${WINDOW.height}`, '--window-position=0,0',
      // Chromium refuses to run its sandbox as root.
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    ],
  }),
};

export function available(program) {
  return existsSync(program.command);
}

// Starts the program; `stop` ends it and every process of its session.
export function startProgram(program, { display, profile, url, env = {} }) {
  const child = spawn(program.command, program.args(url, profile), {
    env: { ...environment(display, profile), ...program.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    get stderr() { return stderr; },
    exited,
    processes: () => programProcesses(child.pid),
    async stop() {
      const signal = (pids, name) => pids.forEach((pid) => { try { process.kill(pid, name); } catch { /* gone */ } });
      signal(programProcesses(child.pid), 'SIGTERM');
      for (let i = 0; i < 50 && programProcesses(child.pid).length; i++) await sleep(100);
      signal(programProcesses(child.pid), 'SIGKILL');
      for (let i = 0; i < 50 && programProcesses(child.pid).length; i++) await sleep(100);
      await exited;
    },
  };
}
