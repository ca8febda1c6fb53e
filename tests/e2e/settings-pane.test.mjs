// The settings pane in the real host against the reference service: its
// backups land in the XDG download folder under their own names without
// overwriting one another and hold no secret, "开机自启动" writes and removes
// the autostart entry when saved, the API key is shown once and works, and a
// password change made in the pane signs the user out so that only the new
// password signs in, and retires the key.
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { Driver, makeProfile, waitFor } from './harness.mjs';
import { builtServicePort, useDisplayAndService } from './service.mjs';

const rig = useDisplayAndService();

const ACCOUNT = { email: 'pane@example.com', username: 'pane-e2e', password: 'pane-pass-1' };
const NEW_PASSWORD = 'pane-pass-2';
const FROZEN_MS = 1714550400000;

// Waits for the host's next dialog, checks its text and accepts it.
async function accept(driver, text) {
  const shown = await waitFor(() => driver.sessionRequest('GET', '/alert/text').catch(() => null),
    { timeout: 30000, what: `the dialog "${text}"` });
  assert.equal(shown, text);
  await driver.sessionRequest('POST', '/alert/accept', {});
}

// Runs a page function that opens dialogs, outside the WebDriver call.
const later = (driver, call) => driver.execute(`setTimeout(() => ${call}, 0)`);

async function signIn(driver, password) {
  await driver.waitForScript('return getComputedStyle(document.getElementById("login-page")).display !== "none"',
    { timeout: 30000, what: 'the sign-in page' });
  await driver.submitSignIn(ACCOUNT.email, password);
  await driver.waitForScript(`return Boolean(localStorage.getItem('nodeId'))
    && getComputedStyle(document.getElementById('main-page')).display !== 'none'`,
  { timeout: 60000, interval: 500, what: 'the main page after signing in' });
}

// The folder's files with their text, once there are `count` and none is empty.
async function settledFiles(folder, count) {
  let seen = {};
  return waitFor(async () => {
    const names = (await readdir(folder).catch(() => [])).sort();
    const texts = await Promise.all(names.map((name) => readFile(path.join(folder, name), 'utf8').catch(() => '')));
    seen = Object.fromEntries(names.map((name, i) => [name, texts[i]]));
    return names.length === count && texts.every((text) => text !== '') && seen;
  }, { timeout: 30000, what: `${count} downloads in ${folder}` }).catch(() => {
    throw new Error(`expected ${count} downloads in ${folder}, found ${JSON.stringify(Object.keys(seen))}`);
  });
}

// Sets the pane's "开机自启动" box and saves the settings through the pane.
async function saveAutostart(driver, on) {
  await driver.execute(`document.getElementById('auto-start').checked = ${on};`);
  await later(driver, 'saveAllSettings()');
  await accept(driver, '✅ 设置保存成功！\n\n部分设置需要重启应用后生效。');
}

const exists = (file) => stat(file).then(() => true, () => false);

test('the settings pane: backups in the download folder, the autostart entry, the API key, and a password change',
  { skip: builtServicePort() ? false : 'the client was built for a remote service' }, async () => {
    const made = await rig.service.call('POST', '/auth/register', { body: ACCOUNT });
    assert.equal(made.body.success, true, JSON.stringify(made.body));

    const profile = await makeProfile();
    const downloads = path.join(profile.root, 'Saved');
    await mkdir(profile.env.XDG_CONFIG_HOME, { recursive: true });
    await writeFile(path.join(profile.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Saved"\n');
    const autostart = path.join(profile.env.XDG_CONFIG_HOME, 'autostart', 'com.qx.zeq-edge-dorvan.desktop');

    const driver = await Driver.start(rig.screen.display, profile);
    try {
      await signIn(driver, ACCOUNT.password);
      await driver.execute('switchTab("settings")');
      const token = await driver.execute('return localStorage.getItem("token")');

      // Two settings backups and a full backup made in the same millisecond
      // share a name; each lands beside the others.
      await driver.execute(`window.__realNow = Date.now; Date.now = () => ${FROZEN_MS};`);
      await driver.click('#settings-tab button[onclick="backupData()"]');
      await settledFiles(downloads, 1);
      await driver.click('#settings-tab button[onclick="backupData()"]');
      await settledFiles(downloads, 2);
      await driver.execute('backupRestore.exportBackup()');
      const files = await settledFiles(downloads, 3);
      await driver.execute('Date.now = window.__realNow;');
      const name = `zeq-backup-${FROZEN_MS}`;
      assert.deepEqual(Object.keys(files), [`${name} (1).json`, `${name} (2).json`, `${name}.json`]);
      const [second, full, first] = Object.values(files).map((text) => JSON.parse(text));
      for (const backup of [first, second]) {
        assert.deepEqual(Object.keys(backup).sort(), ['history', 'logs', 'settings', 'timestamp']);
      }
      assert.deepEqual(Object.keys(full).sort(), ['data', 'timestamp', 'version']);
      assert.equal(full.data.settings.nodeName, first.settings.nodeName);
      for (const text of Object.values(files)) {
        assert.ok(!text.includes(token) && !text.includes(ACCOUNT.password), 'a backup holds a secret');
      }

      // "开机自启动", saved through the pane.
      await saveAutostart(driver, false);
      assert.equal(await exists(autostart), false);
      await saveAutostart(driver, true);
      await waitFor(() => exists(autostart), { what: 'the autostart entry' });
      assert.match(await readFile(autostart, 'utf8'), /^Exec=/m);
      await saveAutostart(driver, false);
      await waitFor(async () => !(await exists(autostart)), { what: 'the autostart entry removed' });

      // The API key: the service hands it over once, when the pane first asks;
      // the pane shows it masked and, in this page's life, in full.
      await driver.waitForScript(`return document.getElementById('api-key').value === 'zq-' + '*'.repeat(28)`,
        { timeout: 30000, what: 'the masked API key' });
      await later(driver, 'showApiKey()');
      const shown = await waitFor(() => driver.sessionRequest('GET', '/alert/text').catch(() => null),
        { timeout: 30000, what: 'the API key dialog' });
      const key = (/^🔐 API密钥\n\n(zq-[a-z0-9]{36})\n\n请妥善保管，不要泄露给他人！$/.exec(shown) || [])[1];
      assert.ok(key, `the dialog shows no key: ${JSON.stringify(shown)}`);
      await driver.sessionRequest('POST', '/alert/accept', {});
      assert.equal((await rig.service.call('GET', '/blockchain/wallet/info', { apiKey: key })).status, 200);
      const again = await rig.service.call('GET', '/users/api-key', { token });
      assert.equal(again.body.data.apiKey, null, 'the service showed the key a second time');

      // The password change: the user is signed out and signs in again with the new one.
      await driver.execute(`
        document.getElementById('current-password').value = arguments[0];
        document.getElementById('new-password').value = arguments[1];
        document.getElementById('confirm-password').value = arguments[1];`, ACCOUNT.password, NEW_PASSWORD);
      await later(driver, 'changePassword()');
      await accept(driver, '✅ 密码修改成功！请重新登录。');
      await driver.waitForScript('return !localStorage.getItem("token")', { what: 'the session ended' });
      const old = await rig.service.call('POST', '/auth/login', { body: { email: ACCOUNT.email, password: ACCOUNT.password } });
      assert.notEqual(old.body.success, true, 'the old password still signs in');
      // The key went with the old password.
      assert.equal((await rig.service.call('GET', '/blockchain/wallet/info', { apiKey: key })).status, 401);
      await signIn(driver, NEW_PASSWORD);
    } finally {
      await driver.stop();
      await profile.dispose();
    }
  });
