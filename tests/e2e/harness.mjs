// End-to-end rig: the real client binary under Xvfb. Each test gets its own
// temporary home, data and cache folders, so runs never share a profile; page
// script is reached through WebKitWebDriver, the window through X.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const buildDir = process.env.ZEQ_BUILD_DIR || path.join(repoRoot, 'build');
export const clientBinary = path.join(buildDir, 'zeq-edge-dorvan');
const xcloseBinary = path.join(buildDir, 'tests/e2e/xclose');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value or the deadline passes.
export async function waitFor(probe, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One Xvfb server for a test file; it picks a free display number itself.
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  xvfb.stderr.on('data', (d) => { stderr += d; });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  });
  return {
    display: `:${number}`,
    async stop() {
      if (xvfb.exitCode === null) {
        xvfb.kill('SIGTERM');
        await new Promise((resolve) => xvfb.once('exit', resolve));
      }
    },
  };
}

// A fresh home with its own XDG folders. `dispose` removes it.
export async function makeProfile() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'zeq-e2e-'));
  return {
    root,
    env: {
      HOME: root,
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CACHE_HOME: path.join(root, 'cache'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
    },
    dataDir: path.join(root, 'data', 'com.qx.zeq-edge-dorvan'),
    // WebKit's helper processes may still be writing caches as the client ends.
    dispose: () => rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }),
  };
}

// Runs `body` with a fresh profile and removes the profile afterwards, however `body` ends.
export async function withProfile(body) {
  const profile = await makeProfile();
  try {
    return await body(profile);
  } finally {
    await profile.dispose();
  }
}

function clientEnv(display, profile, extra = {}) {
  const env = { ...process.env, ...profile.env, DISPLAY: display, NO_AT_BRIDGE: '1', GTK_A11Y: 'none', ...extra };
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Collects a child's output as text, and its exit.
function watch(child) {
  const run = { child, stdout: '', stderr: '' };
  child.stdout?.on('data', (d) => { run.stdout += d; });
  child.stderr?.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

// Starts the client binary directly (no WebDriver): for the window and the exit status.
export function launchClient(display, profile, { env = {} } = {}) {
  const child = spawn(clientBinary, [], { env: clientEnv(display, profile, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const run = watch(child);
  run.kill = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await run.exited;
    }
  };
  return run;
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function x(display, command, args) {
  const { stdout } = await execFileP(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

// The visible top-level window of the process `pid` (GTK also maps a hidden leader window).
// A loaded machine can take well over half a minute to start a web view.
export async function findWindow(display, pid, { timeout = 60000 } = {}) {
  return waitFor(async () => {
    const out = await x(display, 'xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).catch(() => '');
    return out.split('\n').filter(Boolean)[0];
  }, { timeout, what: `a window of process ${pid}` });
}

export async function windowInfo(display, id) {
  const info = await x(display, 'xwininfo', ['-id', id]);
  const number = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  const name = await x(display, 'xdotool', ['getwindowname', id]);
  return { width: number('Width'), height: number('Height'), title: name.replace(/\n$/, '') };
}

// Asks the window to close, as the close button of a window manager would.
export async function closeWindow(display, id) {
  await x(display, xcloseBinary, [id]);
}

export async function screenshot(display, id, file) {
  await x(display, 'import', ['-window', id, file]);
  return file;
}

// Mean and spread of the image's brightness (0..1), and the colour at a point.
export async function imageStats(file, { px = 0, py = 0 } = {}) {
  const out = await execFileP('convert', [
    file, '-format', `%[fx:mean] %[fx:standard_deviation] %[pixel:p{${px},${py}}]`, 'info:',
  ]);
  const [mean, spread, colour] = out.stdout.trim().split(' ');
  return { mean: Number(mean), spread: Number(spread), colour };
}

// A page script (for Driver.execute and waitForScript) that tells whether the
// element `id` is there and shown.
export const visible = (id) => `const el = document.getElementById(${JSON.stringify(id)});
  return !!el && getComputedStyle(el).display !== 'none'`;

// A minimal W3C WebDriver client for WebKitWebDriver driving the client binary.
export class Driver {
  static async start(display, profile, { env = {} } = {}) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: clientEnv(display, profile, env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const driver = new Driver(`http://127.0.0.1:${port}`, watch(child));
    await waitFor(() => fetch(`${driver.base}/status`).then((r) => r.ok), { what: 'WebKitWebDriver' });
    const value = await driver.request('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: clientBinary, args: ['--automation'] } },
      },
    });
    driver.session = value.sessionId;
    return driver;
  }

  constructor(base, run) {
    this.base = base;
    this.run = run;
  }

  // Everything the client printed so far (its console messages among it).
  get output() {
    return this.run.stdout + this.run.stderr;
  }

  async request(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const reply = await response.json();
    // WebDriver reports its errors with an HTTP error status; a script's own
    // result may well hold an "error" key.
    if (!response.ok) {
      throw new Error(`WebDriver ${method} ${route}: ${reply.value.error}: ${reply.value.message}`);
    }
    return reply.value;
  }

  sessionRequest(method, route, body) {
    return this.request(method, `/session/${this.session}${route}`, body);
  }

  // Runs `script` (a function body) in the page; `return` gives the result.
  execute(script, ...args) {
    return this.sessionRequest('POST', '/execute/sync', { script, args });
  }

  // Like execute, but awaits a promise the script returns.
  executeAsync(script, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];
      Promise.resolve((async function () { ${script} }).apply(null, Array.from(arguments).slice(0, -1)))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));`;
    return this.sessionRequest('POST', '/execute/async', { script: wrapped, args });
  }

  // Types into and clicks page elements the way a user does (CSS selectors).
  async element(selector) {
    const found = await this.sessionRequest('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  async type(selector, text) {
    const id = await this.element(selector);
    await this.sessionRequest('POST', `/element/${id}/clear`, {});
    await this.sessionRequest('POST', `/element/${id}/value`, { text });
  }

  async click(selector) {
    const id = await this.element(selector);
    await this.sessionRequest('POST', `/element/${id}/click`, {});
  }

  url() { return this.sessionRequest('GET', '/url'); }
  title() { return this.sessionRequest('GET', '/title'); }
  windowRect() { return this.sessionRequest('GET', '/window/rect'); }

  async waitForScript(script, options = {}) {
    return waitFor(() => this.execute(script), options);
  }

  // Fills the page's sign-in form and presses its button, as a user does.
  async submitSignIn(email, password) {
    await this.type('#email', email);
    await this.type('#password', password);
    await this.click('#login-btn');
  }

  // Signs in through the form and waits until the main page is shown.
  async signIn(email, password, { timeout = 30000, interval, what = 'the main page' } = {}) {
    await this.submitSignIn(email, password);
    await this.waitForScript(visible('main-page'), { timeout, interval, what });
  }

  // The process id of the client the driver started (for finding its X window).
  async clientPid() {
    const out = await execFileP('pgrep', ['-P', String(this.run.child.pid), '-f', clientBinary]);
    return Number(out.stdout.trim().split('\n')[0]);
  }

  // Closes the client's window the way a user does and waits for the client to end.
  async closeClientWindow(display) {
    const pid = await this.clientPid();
    await closeWindow(display, await findWindow(display, pid));
    await waitFor(() => !processAlive(pid), { what: `client ${pid} to exit` });
  }

  async stop() {
    if (this.session) await this.sessionRequest('DELETE', '').catch(() => {});
    this.session = null;
    if (this.run.child.exitCode === null) {
      this.run.child.kill('SIGTERM');
      await this.run.exited;
    }
  }
}
