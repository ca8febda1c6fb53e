// The client's one window under Xvfb: its record, what it paints, its profile and its exit.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';

import {
  Driver, closeWindow, waitFor, findWindow, imageStats, launchClient, screenshot, startDisplay, windowInfo, withProfile,
} from './harness.mjs';

let screen;
before(async () => { screen = await startDisplay(); });
after(async () => { await screen?.stop(); });

test('opens one 800x600 window titled zeq-edge-dorvan, paints the sign-in page and exits 0 on close', () =>
  withProfile(async (profile) => {
    const client = launchClient(screen.display, profile);
    try {
      const id = await findWindow(screen.display, client.child.pid);
      assert.deepEqual(await windowInfo(screen.display, id), { width: 800, height: 600, title: 'zeq-edge-dorvan' });

      // The sign-in page fills the window with the brand gradient around a white card:
      // a blank or unpainted window is one flat colour.
      const file = path.join(profile.root, 'window.png');
      const shot = await (async () => {
        for (let i = 0; ; i++) {
          await screenshot(screen.display, id, file);
          const stats = await imageStats(file, { px: 5, py: 5 });
          if (stats.spread > 0.05 || i > 100) return stats;
          await new Promise((r) => setTimeout(r, 200));
        }
      })();
      assert.ok(shot.spread > 0.05, `window looks blank (brightness spread ${shot.spread})`);
      const [r, g, b] = shot.colour.match(/\d+(\.\d+)?/g).map(Number);
      assert.ok(b > r && b > g && b > 150, `top-left corner is not the brand gradient: ${shot.colour}`);

      await closeWindow(screen.display, id);
      assert.deepEqual(await client.exited, { code: 0, signal: null });
    } finally {
      await client.kill();
    }
  }));

test('local storage written in one run is there in the next', () =>
  withProfile(async (profile) => {
    const first = await Driver.start(screen.display, profile);
    try {
      assert.equal(await first.url(), 'zeq://localhost/index.html');
      await first.execute('localStorage.setItem("e2e-probe", "kept across runs")');
      await first.closeClientWindow(screen.display);
    } finally {
      await first.stop();
    }

    const second = await Driver.start(screen.display, profile);
    try {
      assert.equal(await second.execute('return localStorage.getItem("e2e-probe")'), 'kept across runs');
    } finally {
      await second.stop();
    }
  }));

test('the page gets the service address and runs in a secure context on the app origin', () =>
  withProfile(async (profile) => {
    const driver = await Driver.start(screen.display, profile, { env: { ZEQ_VERBOSE: '1' } });
    try {
      const facts = await driver.execute(`return {
        origin: location.origin, href: location.href, config: window.ZEQ_CONFIG,
        secure: window.isSecureContext, subtle: typeof crypto.subtle.digest,
        title: document.title }`);
      assert.equal(facts.href, 'zeq://localhost/index.html');
      assert.equal(facts.secure, true);
      assert.equal(facts.subtle, 'function');
      assert.equal(facts.title, 'ZEQ边缘算力客户端');
      assert.match(facts.config.serviceUrl, /^https?:\/\/.+\/api\/v1$/);
      assert.ok(facts.config.siteUrl && facts.config.referralSiteUrl);
      // Console messages of the page reach the client's standard output.
      await driver.execute('console.log("console probe " + (6 * 7))');
      await waitFor(() => driver.output.includes('console probe 42'), { what: 'the console line on stdout' });
      // The document title never renames the window.
      await driver.execute('document.title = "something else"');
      const id = await findWindow(screen.display, await driver.clientPid());
      assert.equal((await windowInfo(screen.display, id)).title, 'zeq-edge-dorvan');
    } finally {
      await driver.stop();
    }
  }));

// The folder's files with their text, once there are `count` and none is empty.
async function savedFiles(folder, count) {
  return waitFor(async () => {
    const names = (await readdir(folder).catch(() => [])).sort();
    const texts = await Promise.all(names.map((name) => readFile(path.join(folder, name), 'utf8').catch(() => '')));
    return names.length === count && texts.every(Boolean) && Object.fromEntries(names.map((name, i) => [name, texts[i]]));
  }, { what: `${count} files in ${folder}` });
}

// A line break in an export's name once made the engine show the exported
// text in place of the app until the program was restarted.
test('a download whose name holds a line break or a carriage return is saved under a cleaned name; the app page stays', () =>
  withProfile(async (profile) => {
    const driver = await Driver.start(screen.display, profile);
    try {
      await driver.waitForScript('return document.readyState === "complete"', { what: 'the bundle' });
      await driver.execute('window.__samePage = true');
      const downloads = path.join(profile.root, 'Downloads');
      const cases = [
        ['a\nb.txt', 'payload', { 'a_b.txt': 'payload' }],
        ['a\rb.txt', 'second payload', { 'a_b.txt': 'payload', 'a_b (1).txt': 'second payload' }],
      ];
      for (const [name, text, files] of cases) {
        await driver.execute('offerDownload(arguments[0], arguments[1])', text, name);
        assert.deepEqual(await savedFiles(downloads, Object.keys(files).length), files, JSON.stringify(name));
        const page = await driver.execute(`return { href: location.href, same: window.__samePage === true,
          app: !!document.getElementById('login-btn') }`);
        assert.deepEqual(page, { href: 'zeq://localhost/index.html', same: true, app: true }, JSON.stringify(name));
      }
    } finally {
      await driver.stop();
    }
  }));

test('a second instance runs beside the first', () =>
  withProfile(async (profile) => {
    const first = launchClient(screen.display, profile);
    const second = launchClient(screen.display, profile);
    try {
      const [a, b] = await Promise.all([
        findWindow(screen.display, first.child.pid),
        findWindow(screen.display, second.child.pid),
      ]);
      assert.notEqual(a, b);
      await closeWindow(screen.display, a);
      assert.deepEqual(await first.exited, { code: 0, signal: null });
      assert.equal(second.child.exitCode, null, 'closing the first window ended the second instance');
      await closeWindow(screen.display, b);
      assert.deepEqual(await second.exited, { code: 0, signal: null });
    } finally {
      await first.kill();
      await second.kill();
    }
  }));

test('without a display it says why on standard error and exits with 101', () =>
  withProfile(async (profile) => {
    const client = launchClient('', profile);
    try {
      const { code } = await client.exited;
      assert.equal(code, 101);
      assert.match(client.stderr, /^error while running dorvan application: .+/m);
    } finally {
      await client.kill();
    }
  }));
