// Desktop notifications of the real client: tasks of the automation route are
// run, paid and announced on a private session bus, where a stand-in
// notification daemon records what arrives and clicks what the test asks.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Driver, buildDir, findWindow, makeProfile, startDisplay, visible, waitFor } from './harness.mjs';
import { builtServicePort, startService } from './service.mjs';

// A session bus of our own, so nothing of the machine's desktop answers. It
// starts no services on demand: only the stand-in daemon below is on it.
async function startSessionBus() {
  const folder = await mkdtemp(path.join(os.tmpdir(), 'zeq-e2e-bus-'));
  const config = path.join(folder, 'bus.conf');
  await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const child = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const address = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}: ${stderr}`)));
  });
  return {
    address,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      await rm(folder, { recursive: true, force: true });
    },
  };
}

// The stand-in org.freedesktop.Notifications: every call it saw, as events.
async function startNotificationDaemon(busAddress) {
  const child = spawn(path.join(buildDir, 'tests/e2e/fake-notifications'), [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const events = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const daemon = {
    events,
    get stderr() { return stderr; },
    notifications: () => events.filter((e) => e.event === 'notify'),
    // Sends a command and waits until its signal is on the bus.
    async command(line, id) {
      const sentBefore = events.filter((e) => e.event === 'sent' && e.id === id).length;
      child.stdin.write(`${line}\n`);
      await waitFor(() => events.filter((e) => e.event === 'sent' && e.id === id).length > sentBefore,
        { what: `the daemon to send "${line}"` });
    },
    // Sets what GetCapabilities answers and waits until the daemon has taken it.
    async setCapabilities(names) {
      const before = events.filter((e) => e.event === 'capabilities').length;
      child.stdin.write(`capabilities ${names.join(' ')}\n`);
      await waitFor(() => events.filter((e) => e.event === 'capabilities').length > before,
        { what: 'the daemon to take its capabilities' });
    },
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end();
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
  await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`fake-notifications exited: ${stderr}`);
    return events.some((e) => e.event === 'ready');
  }, { what: 'the notification daemon' });
  return daemon;
}

let screen;
let service;
let bus;
let daemon;
before(async () => {
  screen = await startDisplay();
  if (builtServicePort()) service = await startService();
  bus = await startSessionBus();
  daemon = await startNotificationDaemon(bus.address);
});
after(async () => {
  await daemon?.stop();
  await bus?.stop();
  await service?.stop();
  await screen?.stop();
});

const execFileP = promisify(execFile);

// The X window that has the keyboard focus, as a number.
async function focusedWindow(display) {
  const { stdout } = await execFileP('xdotool', ['getwindowfocus'], { env: { ...process.env, DISPLAY: display } });
  return Number(stdout.trim());
}

// Gives the keyboard focus to the screen's root window, away from the client.
async function focusRoot(display) {
  const env = { ...process.env, DISPLAY: display };
  const { stdout } = await execFileP('xwininfo', ['-root'], { env });
  const root = Number(stdout.match(/Window id: (0x[0-9a-f]+)/)[1]);
  await execFileP('xdotool', ['windowfocus', String(root)], { env });
  return root;
}

const text = (id) => `return document.getElementById(${JSON.stringify(id)}).textContent`;

const TASK_DONE = /^任务 (\S+) 已完成\n收益: ¥(\d+\.\d{4})$/;

test('automation-route tasks of several types are paid and announced on the desktop; a click on the announcement opens the tasks tab',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    const driver = await Driver.start(screen.display, profile, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await driver.signIn(service.email, service.password);
      assert.equal(await driver.executeAsync('return Notification.requestPermission()').then((r) => r.value), 'granted');
      // The automation route works a session that was stored when the page opened.
      await driver.sessionRequest('POST', '/refresh', {});
      await driver.waitForScript(visible('main-page'), { timeout: 30000, what: 'the restored main page' });
      const token = await driver.execute('return localStorage.getItem("token")');
      const startingReward = Number(await driver.execute(text('total-earnings')));

      // Each paid task is announced; wait for tasks of at least two types.
      const announced = new Map();
      let paid = [];
      await waitFor(async () => {
        for (const n of daemon.notifications()) {
          if (n.summary !== '任务完成') continue;
          const match = n.body.match(TASK_DONE);
          assert.ok(match, `unexpected body ${JSON.stringify(n.body)}`);
          announced.set(match[1], { reward: Number(match[2]), notification: n });
        }
        if (announced.size < 2) return false;
        const history = await service.call('GET', '/compute/tasks/history', { token });
        const booked = new Map(history.body.data.map((item) => [item.id, item]));
        paid = [...announced.keys()].map((id) => booked.get(id)).filter(Boolean);
        return paid.length === announced.size && new Set(paid.map((t) => t.type)).size >= 2;
      }, { timeout: 150000, interval: 1000, what: 'announced tasks of two types' });

      const log = await driver.execute('return logs.map((entry) => entry.message)');
      for (const task of paid) {
        // Run by the automation route's booking, and paid by the service for it.
        assert.ok(log.includes(`✅ 任务完成并提交: ${task.id}`), `${task.id} was not booked by the automation route`);
        assert.ok(task.earnings > 0, `${task.id} was not paid: ${JSON.stringify(task)}`);
        assert.ok(Math.abs(task.earnings - announced.get(task.id).reward) <= 0.00011,
          `${task.id}: announced ${announced.get(task.id).reward}, booked ${task.earnings}`);
      }
      const last = announced.get(paid[paid.length - 1].id).notification;
      assert.equal(last.appName, 'zeq-edge-dorvan');
      assert.ok(last.actions.includes('default'), `no default action in ${JSON.stringify(last.actions)}`);
      assert.match(last.appIcon, /\.png$/);

      const paidSum = paid.reduce((sum, t) => sum + t.earnings, 0);
      const reward = await driver.waitForScript(
        `const n = Number(document.getElementById("total-earnings").textContent); return n >= ${startingReward + paidSum - 0.0001 * paid.length} && n`,
        { timeout: 30000, what: 'the dashboard reward to take in the paid tasks' });
      assert.ok(reward > startingReward);

      // A click on the bubble: the window comes forward and the page opens its tasks tab.
      assert.equal(await driver.execute('return document.getElementById("tasks-tab").classList.contains("active")'), false);
      const clientWindow = Number(await findWindow(screen.display, await driver.clientPid()));
      const root = await focusRoot(screen.display);
      assert.equal(await focusedWindow(screen.display), root);
      const id = daemon.notifications().filter((n) => n.summary === '任务完成').at(-1).id;
      await daemon.command(`action ${id} default`, id);
      await driver.waitForScript('return document.getElementById("tasks-tab").classList.contains("active")',
        { what: 'the tasks tab to open' });
      await waitFor(async () => (await focusedWindow(screen.display)) === clientWindow,
        { what: 'the client window to take the focus' });

      const rows = await driver.execute(
        'return [...document.querySelectorAll("#all-tasks-table .task-id-cell")].map((cell) => cell.textContent)');
      for (const task of paid) {
        assert.ok(rows.includes(`${task.id.substring(0, 16)}...`), `${task.id} is not in the tasks tab: ${rows}`);
      }
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });

// Asks for the notification permission from a click, as a page has to, then
// tries to show a notification titled `title`. Returns the answer.
async function askFromClick(driver, title) {
  await driver.execute(`const ask = document.createElement('button');
    ask.id = 'zeq-ask';
    ask.textContent = 'ask';
    ask.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 2147483647';
    ask.addEventListener('click', () => {
      Notification.requestPermission().then((answer) => {
        window.__answer = answer;
        new Notification(arguments[0], { body: 'x' });
      });
    });
    document.body.append(ask);`, title);
  await driver.click('#zeq-ask');
  return driver.waitForScript('return window.__answer', { what: 'the permission answer' });
}

test('the bundle keeps its grant when it asks again; no page of another origin gets into the window to ask',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const profile = await makeProfile();
    const driver = await Driver.start(screen.display, profile, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      await driver.waitForScript('return document.readyState === "complete"', { what: 'the bundle' });
      assert.equal(await driver.execute('return Notification.permission'), 'granted');
      assert.equal(await askFromClick(driver, '本应用'), 'granted');
      await waitFor(() => daemon.notifications().some((n) => n.summary === '本应用'), { what: 'the bundle\'s notification' });

      // The host's grant names the page's origin; the window never shows another one.
      await driver.execute('location.href = arguments[0]', `${service.base}/register.html`);
      await waitFor(() => driver.output.includes('refused an address of scheme http'), { what: 'the refused page' });
      assert.equal(await driver.url(), 'zeq://localhost/index.html');
      assert.equal(await driver.execute('return Notification.permission'), 'granted');
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });

// A task id is service text: inside the page's notification it must not turn
// into a link on the desktop, nor a bare "&" make a strict daemon drop it.
test('a notification body reaches a daemon that reads markup escaped and a plain-text one as it is; the title never changes', async () => {
  const profile = await makeProfile();
  const driver = await Driver.start(screen.display, profile, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    await driver.waitForScript('return document.readyState === "complete"', { what: 'the bundle' });
    assert.equal(await driver.execute('return Notification.permission'), 'granted');
    const body = '任务 <a href="https://evil.example/claim">点击领取奖励</a> 已完成\n收益: ¥0.0020 & "more" \'x\'';
    const escaped = '任务 &lt;a href=&quot;https://evil.example/claim&quot;&gt;点击领取奖励&lt;/a&gt; 已完成\n'
      + '收益: ¥0.0020 &amp; &quot;more&quot; &apos;x&apos;';
    const cases = [
      [['actions', 'body', 'body-markup', 'body-hyperlinks'], escaped],
      [['actions', 'body'], body],
    ];
    for (const [i, [capabilities, expected]] of cases.entries()) {
      await daemon.setCapabilities(capabilities);
      const title = `<b>任务 & "完成"</b> ${i}`;
      await driver.execute('window.__shown = new Notification(arguments[0], { body: arguments[1] })', title, body);
      const arrived = await waitFor(() => daemon.notifications().find((n) => n.summary === title),
        { what: `the notification for ${capabilities.join(' ')}` });
      assert.equal(arrived.body, expected, capabilities.join(' '));
    }
  } finally {
    await daemon.setCapabilities(['actions', 'body']);
    await driver.stop();
    await profile.dispose();
  }
});
