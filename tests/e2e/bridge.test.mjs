// The command bridge in the real client: page script calls the three native
// commands through window.__ZEQ__.invoke against a stand-in service on the
// build's service address, and links leave through a stub system browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { appendFile, chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { pathToFileURL } from 'node:url';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { Driver, makeProfile, startDisplay, waitFor } from './harness.mjs';

let screen;
before(async () => { screen = await startDisplay(); });
after(async () => { await screen?.stop(); });

// A scriptable service: replies by path, and a record of every request.
// `answers` adds replies by path under the service address, for the page's
// own requests (so with the CORS headers a page needs).
async function startService(serviceUrl, answers = {}) {
  const { hostname, port, pathname } = new URL(serviceUrl);
  const requests = [];
  const cors = {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Methods': 'GET, POST',
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ path: req.url, authorization: req.headers.authorization, body });
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...cors });
        res.end(JSON.stringify(value));
      };
      const answer = Object.hasOwn(answers, req.url.slice(pathname.length)) && answers[req.url.slice(pathname.length)];
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors);
        res.end();
      } else if (req.url === `${pathname}/auth/login`) {
        const { email } = JSON.parse(body);
        if (email === 'ok@example.org') send(200, { success: true, token: 'e2e-token', user: { id: 7, name: '张三' } });
        else send(401, { success: false, error: '密码错误' });
      } else if (req.url === `${pathname}/compute/clients/register`) {
        send(200, { success: true, nodeId: JSON.parse(body).id });
      } else if (answer) {
        send(200, answer());
      } else {
        send(404, { success: false });
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', (error) => reject(new Error(
      `cannot serve ${serviceUrl} for the test (${error.code}); is another service running there?`)));
    server.listen(Number(port), hostname, resolve);
  });
  return {
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Makes a stub the default handler for web and mail addresses in the test's own XDG
// folders; the stub writes each address it is given to `opened.txt`.
async function installStubBrowser(profile) {
  const log = path.join(profile.root, 'opened.txt');
  const stub = path.join(profile.root, 'stub-browser');
  await writeFile(stub, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(stub, 0o755);
  const applications = path.join(profile.env.XDG_DATA_HOME, 'applications');
  await mkdir(applications, { recursive: true });
  await writeFile(path.join(applications, 'zeq-stub-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Stub browser', `Exec=${stub} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;', 'NoDisplay=true', '',
  ].join('\n'));
  await mkdir(profile.env.XDG_CONFIG_HOME, { recursive: true });
  await writeFile(path.join(profile.env.XDG_CONFIG_HOME, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=zeq-stub-browser.desktop',
    'x-scheme-handler/https=zeq-stub-browser.desktop', 'x-scheme-handler/mailto=zeq-stub-browser.desktop', '',
  ].join('\n'));
  return { opened: () => readFile(log, 'utf8').then((t) => t.split('\n').filter(Boolean), () => []) };
}

// Makes stubs the default handlers of folders and of shell scripts and text
// files; each writes "folder <address>" or "file <address>" to `launched.txt`.
async function installStubFileHandlers(profile) {
  const log = path.join(profile.root, 'launched.txt');
  const applications = path.join(profile.env.XDG_DATA_HOME, 'applications');
  await mkdir(applications, { recursive: true });
  const defaults = [];
  for (const [kind, types] of [['folder', ['inode/directory']],
    ['file', ['application/x-shellscript', 'text/plain', 'application/octet-stream']]]) {
    const stub = path.join(profile.root, `stub-${kind}`);
    await writeFile(stub, `#!/bin/sh\nprintf '%s %s\\n' ${kind} "$1" >> '${log}'\n`);
    await chmod(stub, 0o755);
    await writeFile(path.join(applications, `zeq-stub-${kind}.desktop`), [
      '[Desktop Entry]', 'Type=Application', `Name=Stub ${kind} handler`, `Exec=${stub} %u`,
      `MimeType=${types.join(';')};`, 'NoDisplay=true', '',
    ].join('\n'));
    for (const type of types) defaults.push(`${type}=zeq-stub-${kind}.desktop`);
  }
  // The stub browser's list has only its group of defaults, so these join it.
  await appendFile(path.join(profile.env.XDG_CONFIG_HOME, 'mimeapps.list'), `${defaults.join('\n')}\n`);
  return { launched: () => readFile(log, 'utf8').then((t) => t.split('\n').filter(Boolean), () => []) };
}

async function withClient(body, { env = {} } = {}) {
  const profile = await makeProfile();
  let driver;
  try {
    const browser = await installStubBrowser(profile);
    driver = await Driver.start(screen.display, profile, { env });
    await body(driver, browser, profile);
  } finally {
    await driver?.stop();
    await profile.dispose();
  }
}

// Calls a command from page script; gives {ok, value, keys} or {ok: false, error}.
// `keys` is the order the page sees a resolved object's keys in: WebDriver
// does not keep the order on the way back. The page hands back its own record
// of the outcome, since the harness takes a top-level `error` in a script's
// result for a WebDriver failure.
async function invoke(driver, cmd, args) {
  const outcome = await driver.executeAsync(`return window.__ZEQ__.invoke(arguments[0], arguments[1]).then(
      (value) => ({ resolved: true, value, keys: value && typeof value === 'object' ? Object.keys(value) : [] }),
      (text) => ({ resolved: false, text }));`, cmd, args);
  assert.equal(outcome.ok, true, `the page script failed: ${outcome.error}`);
  const { resolved, value, keys, text } = outcome.value;
  return resolved ? { ok: true, value, keys } : { ok: false, error: text };
}

const isSorted = (keys) => keys.every((key, i) => i === 0 || Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(key)) < 0);

test('page script reaches login, register_node and get_system_info through the bridge', () =>
  withClient(async (driver) => {
    const serviceUrl = await driver.execute('return window.ZEQ_CONFIG.serviceUrl');
    const service = await startService(serviceUrl);
    try {
      const wrong = await invoke(driver, 'login', { email: 'who@example.org', password: 'x' });
      assert.equal(wrong.ok, true, wrong.error);
      assert.deepEqual(wrong.value, { error: '密码错误', success: false, token: null, user: null });

      const right = await invoke(driver, 'login', { email: 'ok@example.org', password: 'pw', remember: true });
      assert.equal(right.ok, true, right.error);
      assert.deepEqual(right.keys, ['error', 'success', 'token', 'user']);
      assert.equal(right.value.token, 'e2e-token');

      const registered = await invoke(driver, 'register_node', { username: '张三' });
      assert.equal(registered.ok, true, registered.error);
      const sent = service.requests.at(-1);
      assert.equal(sent.authorization, 'Bearer e2e-token');
      const body = JSON.parse(sent.body);
      assert.ok(isSorted(Object.keys(body)), `registration keys out of order: ${Object.keys(body)}`);
      assert.equal(body.cpuCores, os.cpus().length);
      assert.equal(body.computePower, os.cpus().length * 100);
      assert.equal(body.memoryTotal, os.totalmem());
      assert.equal(body.username, '张三');
      assert.equal(body.platform, 'linux');
      assert.match(body.id, /^dorvan-[^-].*-\d{10}$/);
      assert.deepEqual(registered.value, { nodeId: body.id, success: true });

      const info = await invoke(driver, 'get_system_info', { ignored: 1 });
      assert.equal(info.ok, true, info.error);
      assert.ok(isSorted(info.keys) && info.keys.length === 10, `machine facts keys: ${info.keys}`);
      assert.equal(info.value.hostname, os.hostname().split('.')[0]);
      assert.equal(info.value.memory_used + info.value.memory_free, info.value.memory_total);
      assert.equal(info.value.cpu_cores, os.cpus().length);

      const before = service.requests.length;
      const missing = await invoke(driver, 'login', { email: 'ok@example.org' });
      assert.equal(missing.ok, false);
      assert.match(missing.error, /login/);
      assert.match(missing.error, /password/);
      const mistyped = await invoke(driver, 'login', { email: 5, password: 'pw' });
      assert.equal(mistyped.ok, false);
      assert.match(mistyped.error, /email/);
      const unknown = await invoke(driver, 'delete_everything', {});
      assert.equal(unknown.ok, false);
      assert.match(unknown.error, /delete_everything/);
      assert.equal(service.requests.length, before, 'a rejected call reached the service');
    } finally {
      await service.close();
    }

    const down = await invoke(driver, 'login', { email: 'ok@example.org', password: 'pw' });
    assert.equal(down.ok, false);
    assert.ok(down.error.startsWith('请求失败: '), down.error);
    const downRegistration = await invoke(driver, 'register_node', { username: 'u' });
    assert.equal(downRegistration.ok, false);
    assert.ok(downRegistration.error.startsWith('节点注册失败: '), downRegistration.error);
  }));

test('a _blank web link and window.open go to the system browser; other addresses do not', () =>
  withClient(async (driver, browser) => {
    const start = await driver.url();
    const addLink = (id, href) => driver.execute(`
      const link = document.createElement('a');
      link.id = arguments[0];
      link.href = arguments[1];
      link.target = '_blank';
      link.textContent = arguments[0];
      link.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;padding:20px;background:#fff';
      document.body.replaceChildren(link);`, id, href);

    await addLink('e2e-out', 'https://example.org/withdraw.html?from=link');
    await driver.click('#e2e-out');
    await waitFor(async () => (await browser.opened()).length === 1, { what: 'the stub browser' });
    assert.deepEqual(await browser.opened(), ['https://example.org/withdraw.html?from=link']);
    assert.equal(await driver.url(), start, 'the window navigated');
    assert.equal((await driver.sessionRequest('GET', '/window/handles')).length, 1);

    // Only the click interception hands on mail addresses: a new-window request never does.
    await addLink('e2e-mail', 'mailto:help@example.org');
    await driver.click('#e2e-mail');
    await waitFor(async () => (await browser.opened()).length === 2, { what: 'the mail address at the stub' });
    assert.equal((await browser.opened())[1], 'mailto:help@example.org');

    const refused = await invoke(driver, 'opener:open_url', { url: 'file:///etc/passwd' });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /file:\/\/\/etc\/passwd/);

    await driver.execute(`window.open('file:///etc/passwd', '_blank');
                          window.open('https://example.org/register.html', '_blank');`);
    await waitFor(async () => (await browser.opened()).length === 3, { what: 'window.open to reach the stub' });
    assert.deepEqual(await browser.opened(), ['https://example.org/withdraw.html?from=link',
      'mailto:help@example.org', 'https://example.org/register.html']);
    assert.equal((await driver.sessionRequest('GET', '/window/handles')).length, 1);
    assert.equal(await driver.url(), start);
  }));

// The host's line for each address it kept out of the window, and the
// engine's own for a local file, which it never loads for a page of ours.
const REFUSED_LINE = /the window stays on the app page: refused an address of scheme (\S+)|Not allowed to load local resource: (file):/g;
const refusals = (driver) => [...driver.output.matchAll(REFUSED_LINE)].map((m) => m[1] ?? m[2]);

test('a script that sets location away from the app leaves the page in place; a web address goes to the system browser', () =>
  withClient(async (driver, browser) => {
    await driver.waitForScript('return document.readyState === "complete"', { what: 'the bundle' });
    await driver.execute('window.__samePage = true');
    const stays = async (what) => {
      const page = await driver.execute(`return { href: location.href, same: window.__samePage === true,
        app: !!document.getElementById('login-btn') }`);
      assert.deepEqual(page, { href: 'zeq://localhost/index.html', same: true, app: true }, what);
    };

    const refused = [
      ['an HTML object URL', 'URL.createObjectURL(new Blob(["<h1>payload</h1>"], { type: "text/html" }))', 'blob'],
      ['a text object URL', 'URL.createObjectURL(new Blob(["payload"], { type: "text/plain" }))', 'blob'],
      ['a data: page', '"data:text/html,<h1>payload</h1>"', 'data'],
      ['a local file', '"file:///etc/passwd"', 'file'],
      ['a blank page', '"about:blank"', 'about'],
      ['another origin of the app scheme', '"zeq://evil.example/index.html"', 'zeq'],
    ];
    for (const [what, target, scheme] of refused) {
      const before = refusals(driver).length;
      await driver.execute(`location.href = ${target}`);
      await waitFor(() => refusals(driver).length > before, { what: `the refusal of ${what}` });
      assert.equal(refusals(driver).at(-1), scheme, what);
      await stays(what);
    }

    await driver.execute('location.href = "https://example.org/claim?from=script"');
    await waitFor(async () => (await browser.opened()).length === 1, { what: 'the stub browser' });
    assert.deepEqual(await browser.opened(), ['https://example.org/claim?from=script']);
    await stays('a web address');
    // The opener's checks still hold: a user part in the address goes nowhere
    // (the next address would have come after it).
    const before = refusals(driver).length;
    await driver.execute('location.href = "https://user:pw@example.org/claim"');
    await waitFor(() => refusals(driver).length > before, { what: 'the refusal of an address with a user part' });
    await stays('an address with a user part');
    await driver.execute('location.href = "https://example.org/after"');
    await waitFor(async () => (await browser.opened()).length === 2, { what: 'the next address at the stub' });
    assert.deepEqual(await browser.opened(), ['https://example.org/claim?from=script', 'https://example.org/after']);
    assert.equal((await driver.sessionRequest('GET', '/window/handles')).length, 1);
  }, { env: { ZEQ_VERBOSE: '1' } }));

// The updates tab against the host's opener: a 100 kB address or one with a
// user part is refused there, and the page must not say it opened the page.
test('the update download reports what the host\'s opener refused and opens what it took', () =>
  withClient(async (driver, browser) => {
    const serviceUrl = await driver.execute('return window.ZEQ_CONFIG.serviceUrl');
    let downloadUrl;
    const service = await startService(serviceUrl, {
      '/system/version': () => ({ success: true, data: { latestVersion: '999.0.0', downloadUrl } }),
    });
    try {
      await driver.execute('window.alert = () => {}; window.confirm = () => false;');
      const cases = [
        [`https://example.org/download?q=${'a'.repeat(100000)}`, false],
        ['https://user:pw@example.org/download', false],
        ['https://example.org/download', true],
      ];
      for (const [address, opens] of cases) {
        downloadUrl = address;
        const outcome = await driver.executeAsync(`await checkForUpdates();
          return { opened: await downloadUpdate('999.0.0'), said: logs.at(-1).message };`);
        assert.equal(outcome.ok, true, outcome.error);
        assert.deepEqual(outcome.value, opens
          ? { opened: true, said: '📥 已在浏览器中打开 v999.0.0 的下载页面' }
          : { opened: false, said: '❌ 无法打开下载页面: 下载地址被拒绝' }, address.slice(0, 60));
      }
      await waitFor(async () => (await browser.opened()).length === 1, { what: 'the stub browser' });
      assert.deepEqual(await browser.opened(), ['https://example.org/download']);
    } finally {
      await service.close();
    }
  }));

// No session bus, so no file manager answers: the host opens a folder itself.
test('revealing an item opens only a folder, and only for an absolute path to something that exists', () =>
  withClient(async (driver, _browser, profile) => {
    const handlers = await installStubFileHandlers(profile);
    const downloads = path.join(profile.root, 'Downloads');
    await mkdir(downloads);
    const payload = path.join(downloads, 'payload.sh');
    await writeFile(payload, '#!/bin/sh\necho ran\n');
    await chmod(payload, 0o755);

    for (const refused of [`${payload}/x`, 'Downloads/payload.sh', pathToFileURL(payload).href, '']) {
      const answer = await invoke(driver, 'opener:reveal_item_in_dir', { path: refused });
      assert.equal(answer.ok, false, `revealed ${refused}`);
      assert.match(answer.error, /^cannot reveal/);
    }

    const shown = await invoke(driver, 'opener:reveal_item_in_dir', { path: payload });
    assert.equal(shown.ok, true, shown.error);
    await waitFor(async () => (await handlers.launched()).length > 0, { what: 'the folder handler' });
    // A launch for a refused path would have started before this one. GIO hands
    // a local folder's handler its path.
    assert.deepEqual(await handlers.launched(), [`folder ${downloads}`]);
  }, { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/zeq-e2e-bus' } }));
