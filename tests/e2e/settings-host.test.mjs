// What the settings ask of the real host: the autostart entry, a window that
// starts minimised, clearing the web view's HTTP cache without touching local
// storage, the file chooser (driven with xdotool) and downloads that land in
// the XDG download folder without overwriting one another.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, readdir, realpath, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Driver, clientBinary, findWindow, freePort, launchClient, startDisplay, waitFor, withProfile } from './harness.mjs';

const execFileP = promisify(execFile);

let screen;
before(async () => { screen = await startDisplay(); });
after(async () => { await screen?.stop(); });

const x = (command, ...args) =>
  execFileP(command, args, { env: { ...process.env, DISPLAY: screen.display } }).then((r) => r.stdout);

async function withClient(profile, body) {
  const driver = await Driver.start(screen.display, profile);
  try {
    await body(driver);
  } finally {
    await driver.stop();
  }
}

// A host command from page script: { ok, value } or { ok: false, error }.
const invoke = (driver, cmd, args) =>
  driver.executeAsync('return window.__ZEQ__.invoke(arguments[0], arguments[1]);', cmd, args);

// The Exec key's one argument as a desktop session reads it: the file's
// string escapes, then the quoting, then the doubled percent signs.
function execProgram(entryText) {
  const value = entryText.match(/^Exec=(.*)$/m)[1].replace(/\\(.)/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r' }[c] ?? c));
  assert.match(value, /^"(?:[^"\\]|\\.)*"$/, `Exec is not one quoted argument: ${value}`);
  return value.slice(1, -1).replace(/\\(.)/g, '$1').replace(/%%/g, '%');
}

async function exists(file) {
  return stat(file).then(() => true, () => false);
}

test('set_autostart writes an entry that starts this program, and removes it', () =>
  withProfile(async (profile) => {
    const entry = path.join(profile.env.XDG_CONFIG_HOME, 'autostart', 'com.qx.zeq-edge-dorvan.desktop');
    await withClient(profile, async (driver) => {
      assert.deepEqual(await invoke(driver, 'set_autostart', { enabled: true }),
        { ok: true, value: { enabled: true, path: entry } });
      const text = await readFile(entry, 'utf8');
      assert.match(text, /^\[Desktop Entry\]\n/);
      assert.match(text, /^Type=Application$/m);
      assert.equal(execProgram(text), await realpath(clientBinary));

      assert.deepEqual(await invoke(driver, 'set_autostart', { enabled: false }),
        { ok: true, value: { enabled: false, path: entry } });
      assert.equal(await exists(entry), false);

      const refused = await invoke(driver, 'set_autostart', { enabled: 'true' });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /enabled/);
      assert.equal(await exists(entry), false);
    });
  }));

// Without a window manager the X server maps every window; what the client
// asked for shows in its hints: WM_HINTS' initial state and _NET_WM_STATE.
async function iconified(id) {
  const out = await x('xprop', '-id', id, 'WM_HINTS', '_NET_WM_STATE');
  return {
    iconic: /Initial state is Iconic State/.test(out),
    hidden: /_NET_WM_STATE_HIDDEN/.test(out),
  };
}

test('with set_start_minimized the next start shows the window iconified', () =>
  withProfile(async (profile) => {
    await withClient(profile, async (driver) => {
      const id = await findWindow(screen.display, await driver.clientPid());
      assert.deepEqual(await iconified(id), { iconic: false, hidden: false }, 'a first start is not minimised');
      assert.deepEqual(await invoke(driver, 'set_start_minimized', { enabled: true }),
        { ok: true, value: { enabled: true } });
      const kept = await stat(path.join(profile.dataDir, 'host-settings.json'));
      assert.equal(kept.mode & 0o777, 0o600);
      await driver.closeClientWindow(screen.display);
    });

    const client = launchClient(screen.display, profile);
    try {
      const id = await findWindow(screen.display, client.child.pid);
      assert.deepEqual(await iconified(id), { iconic: true, hidden: true });
    } finally {
      await client.kill();
    }
  }));

test('clear_web_cache empties the HTTP cache and leaves local storage alone', () =>
  withProfile(async (profile) => {
    let hits = 0;
    const server = http.createServer((req, res) => {
      hits += 1;
      res.writeHead(200, {
        'Content-Type': 'text/plain', 'Cache-Control': 'max-age=3600', 'Access-Control-Allow-Origin': '*',
      });
      res.end(`answer ${hits}`);
    });
    const port = await freePort();
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${port}/cacheable.txt`;
    try {
      await withClient(profile, async (driver) => {
        await driver.execute('localStorage.setItem("token", "session-token"); localStorage.setItem("appSettings", "{}")');
        const fetchCached = async () => {
          const reply = await driver.executeAsync(
            'return (await fetch(arguments[0], { cache: "force-cache" })).text();', url);
          assert.ok(reply.ok, reply.error);
          return reply.value;
        };
        // The cache stores an answer shortly after it arrives: fetch until one comes from it.
        await waitFor(async () => {
          const before = hits;
          await fetchCached();
          return hits === before;
        }, { what: 'an answer from the HTTP cache' });
        const served = hits;

        assert.deepEqual(await invoke(driver, 'clear_web_cache', {}), { ok: true, value: null });
        assert.equal(await fetchCached(), `answer ${served + 1}`, 'the cached answer outlived clear_web_cache');
        assert.deepEqual(await driver.execute('return [localStorage.getItem("token"), localStorage.getItem("appSettings")]'),
          ['session-token', '{}']);
      });
    } finally {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  }));

// The chooser's window once it is shown (GTK's own dialog: no portal here).
const chooserWindow = (title) =>
  waitFor(async () => (await x('xdotool', 'search', '--onlyvisible', '--name', `^${title}$`).catch(() => '')).split('\n')[0],
    { what: `the chooser "${title}"` });

test('choose_file hands over the picked file, one chooser at a time, and null when cancelled', () =>
  withProfile(async (profile) => {
    const picked = path.join(profile.root, 'zeq backup.json');
    const backup = JSON.stringify({ settings: { nodeName: '节点一' }, timestamp: '2024-05-01T08:00:00.000Z' }, null, 2);
    await writeFile(picked, backup);
    await withClient(profile, async (driver) => {
      await driver.execute(`window.e2ePicks = [];
        for (const purpose of ['恢复数据', '导入配置']) {
          window.__ZEQ__.invoke('choose_file', { purpose }).then(
            (value) => window.e2ePicks.push({ purpose, value }), (error) => window.e2ePicks.push({ purpose, error }));
        }`);
      const picks = () => driver.execute('return window.e2ePicks');
      assert.deepEqual(await waitFor(async () => (await picks()).length === 1 && picks(), { what: 'the second call refused' }),
        [{ purpose: '导入配置', error: '选择文件失败: 已有一个文件选择窗口打开' }]);

      // Typed into the chooser's location field as a user would; keys that
      // reach a chooser still setting itself up are lost, so type again until
      // it answers.
      const chooser = await chooserWindow('恢复数据');
      const [, restored] = await waitFor(async () => {
        await x('xdotool', 'windowfocus', '--sync', chooser).catch(() => {});
        await x('xdotool', 'key', '--clearmodifiers', 'ctrl+l', 'ctrl+a');
        await x('xdotool', 'type', '--delay', '30', picked);
        await x('xdotool', 'key', 'Return');
        return waitFor(async () => (await picks()).length === 2 && picks(), { timeout: 5000 }).catch(() => null);
      }, { timeout: 60000, what: 'the picked file' });
      assert.deepEqual(restored, { purpose: '恢复数据', value: { name: 'zeq backup.json', text: backup } });

      await driver.execute(`window.__ZEQ__.invoke('choose_file', { purpose: '导入配置' }).then(
        (value) => window.e2ePicks.push({ value }), (error) => window.e2ePicks.push({ error }));`);
      const again = await chooserWindow('导入配置');
      const all = await waitFor(async () => {
        await x('xdotool', 'windowfocus', '--sync', again).catch(() => {});
        await x('xdotool', 'key', 'Escape');
        return waitFor(async () => (await picks()).length === 3 && picks(), { timeout: 5000 }).catch(() => null);
      }, { timeout: 60000, what: 'the cancelled chooser' });
      assert.deepEqual(all[2], { value: null });
    });
  }));

// Saves a file through an object URL and a link with a download name, as the
// page's exports do. (WebKit treats such a click as a navigation: a second one
// in the same task would cancel the first, so each export is its own click.)
async function download(driver, name, text) {
  await driver.execute(`const [name, text] = arguments;
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();`, name, text);
}

// The folder's files with their text, once there are `count` and none is empty.
async function settledFiles(folder, count) {
  let seen = {};
  try {
    return await waitFor(async () => {
      const names = (await readdir(folder).catch(() => [])).sort();
      const texts = await Promise.all(names.map((name) => readFile(path.join(folder, name), 'utf8').catch(() => '')));
      seen = Object.fromEntries(names.map((name, i) => [name, texts[i]]));
      return names.length === count && texts.every((text) => text !== '') && seen;
    });
  } catch {
    throw new Error(`expected ${count} downloads in ${folder}, found ${JSON.stringify(seen)}`);
  }
}

test('downloads of one name land side by side in the XDG download folder', () =>
  withProfile(async (profile) => {
    const folder = path.join(profile.root, 'My Downloads');  // made by the first download
    await mkdir(profile.env.XDG_CONFIG_HOME, { recursive: true });
    await writeFile(path.join(profile.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/My Downloads"\n');
    await withClient(profile, async (driver) => {
      const name = 'zeq-backup-1714550400000.json';
      await download(driver, name, '{"backup":"first"}');
      assert.deepEqual(await settledFiles(folder, 1), { [name]: '{"backup":"first"}' });
      await download(driver, name, '{"backup":"second"}');
      await settledFiles(folder, 2);
      await download(driver, name, '{"backup":"third"}');
      assert.deepEqual(await settledFiles(folder, 3), {
        [name]: '{"backup":"first"}',
        'zeq-backup-1714550400000 (1).json': '{"backup":"second"}',
        'zeq-backup-1714550400000 (2).json': '{"backup":"third"}',
      });

      // A name longer than a file name may be is cut, keeping its extension.
      await download(driver, `${'节点'.repeat(60)}.json`, '{"long":true}');
      const files = await settledFiles(folder, 4);
      const [long] = Object.keys(files).filter((file) => !file.startsWith('zeq-backup-'));
      assert.ok(Buffer.byteLength(long) <= 200 && long.endsWith('.json') && long.startsWith('节点'), `saved as ${long}`);
      assert.equal(files[long], '{"long":true}');

      // A name that would climb out of the folder or hide the file does neither.
      await download(driver, '../.hidden.json', '{"hidden":false}');
      const all = await settledFiles(folder, 5);
      const [added] = Object.keys(all).filter((file) => !file.startsWith('zeq-backup-') && file !== long);
      assert.ok(added && !added.startsWith('.'), `saved as ${added}`);
      assert.equal(all[added], '{"hidden":false}');
      assert.equal(await exists(path.join(profile.root, '.hidden.json')), false);
    });
  }));

test('without a configured download folder, downloads go to ~/Downloads', () =>
  withProfile(async (profile) => {
    await withClient(profile, async (driver) => {
      await download(driver, 'zeq-config-1714550400000.json', '{"theme":"light"}');
      assert.deepEqual(await settledFiles(path.join(profile.root, 'Downloads'), 1),
        { 'zeq-config-1714550400000.json': '{"theme":"light"}' });
    });
  }));
