// Checks of the rig itself against a small fixture page, so a failure in the
// front-end tests can be trusted to come from the front end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { useRig, FIXTURES_DIR, CLOCK_START } from './harness.mjs';

const rig = useRig({ root: FIXTURES_DIR });

function rawGet(origin, rawPath) {
  return new Promise((ok, fail) => {
    http.get(`${origin}/`, { path: rawPath }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks).toString() }));
    }).on('error', fail);
  });
}

async function walk(dir, prefix = '') {
  const out = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...await walk(path.join(dir, entry.name), rel));
    else out.push(rel);
  }
  return out;
}

test('static server: every file byte for byte with its content type', async () => {
  const types = {
    '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
    '.json': 'application/json', '.svg': 'image/svg+xml', '.bin': 'application/octet-stream', '.mjs': 'application/octet-stream',
  };
  const files = await walk(FIXTURES_DIR);
  assert.ok(files.includes('/dir/index.html') && files.includes('/blob.bin'));
  for (const rel of files) {
    const reply = await fetch(rig.site.origin + rel);
    assert.equal(reply.status, 200, rel);
    assert.equal(reply.headers.get('content-type'), types[path.extname(rel)], rel);
    assert.equal(reply.headers.get('content-security-policy'), null, rel);
    const served = Buffer.from(await reply.arrayBuffer());
    assert.deepEqual(served, await fs.readFile(path.join(FIXTURES_DIR, rel)), rel);
  }
});

test('static server: the host fallback chain', async () => {
  const index = await fs.readFile(path.join(FIXTURES_DIR, 'index.html'));
  const cases = [
    ['/', index, 'text/html'],
    ['/sub', 'sub page\n', 'text/html'],
    ['/dir', 'folder index\n', 'text/html'],
    ['/wallet', index, 'text/html'],
    ['/Index.html', index, 'text/html'],
    ['/missing.js', index, 'text/html'],
    // Sent as written, not normalised by a client: nothing outside the folder.
    ['/../harness.mjs', index, 'text/html'],
    ['/dir/../../rig.test.mjs', index, 'text/html'],
    ['/%2e%2e/harness.mjs', index, 'text/html'],
  ];
  for (const [p, expected, type] of cases) {
    const reply = await rawGet(rig.site.origin, p);
    assert.equal(reply.status, 200, p);
    assert.equal(reply.type, type, p);
    assert.equal(reply.body, expected.toString(), p);
  }
});

test('config is injected before the page scripts; storage starts empty', async (t) => {
  const { page, service, site } = await rig.open(t);
  const seen = await page.evaluate(() => ({ config: window.configAtLoad, storage: window.storageAtLoad }));
  assert.equal(seen.config.serviceUrl, service.url);
  assert.ok(service.url.endsWith('/api/v1'));
  assert.notEqual(new URL(service.url).origin, site.origin);
  assert.equal(typeof seen.config.siteUrl, 'string');
  assert.equal(typeof seen.config.referralSiteUrl, 'string');
  assert.deepEqual(seen.storage, {});
});

test('seeded storage is there at load and does not come back after clear and reload', async (t) => {
  const { page } = await rig.open(t, { storage: { token: 'tok-1', user: { email: 'a@b.c' } } });
  assert.deepEqual(await page.evaluate(() => window.storageAtLoad), { token: 'tok-1', user: '{"email":"a@b.c"}' });
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  assert.deepEqual(await page.evaluate(() => window.storageAtLoad), {});
});

test('fake service: exact reply and the recorded request', async (t) => {
  const { page, service } = await rig.open(t);
  service.reply('POST', '/auth/login', {
    status: 201, headers: { 'X-Trace': 'abc' }, json: { success: true, token: 't', user: { name: '<b>' } },
  });
  const reply = await page.evaluate(() => window.callService('/auth/login?x=1&y=two', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' },
    body: JSON.stringify({ email: 'a@b.c', password: 'pw' }),
  }));
  assert.equal(reply.status, 201);
  assert.equal(reply.contentType, 'application/json');
  assert.deepEqual(JSON.parse(reply.text), { success: true, token: 't', user: { name: '<b>' } });

  const [req] = service.requestsTo('POST', '/auth/login');
  assert.equal(req.fullPath, '/api/v1/auth/login');
  assert.deepEqual(req.query, { x: '1', y: 'two' });
  assert.equal(req.headers.authorization, 'Bearer tok');
  assert.equal(req.headers['content-type'], 'application/json');
  assert.deepEqual(req.body, { email: 'a@b.c', password: 'pw' });
  assert.equal(req.rawBody, '{"email":"a@b.c","password":"pw"}');
  assert.equal(req.scripted, true);
  // The Authorization header makes the request non-simple: it only got
  // through because the preflight allowed it.
  assert.ok(service.preflights.some((p) => /authorization/i.test(p.requestHeaders)));
});

test('fake service: queued replies in order, then the standing one, raw and 429 with Retry-After', async (t) => {
  const { page, service } = await rig.open(t);
  service
    .reply('GET', '/compute/tasks/pull',
      { status: 429, headers: { 'Retry-After': '120' }, json: { success: false } },
      { status: 200, body: 'not json', headers: { 'Content-Type': 'text/html' } })
    .replyAlways('GET', '/compute/tasks/pull', { json: { success: true, data: [] } });
  const replies = [];
  for (let i = 0; i < 3; i++) replies.push(await page.evaluate(() => window.callService('/compute/tasks/pull?nodeId=n1')));
  assert.deepEqual(replies.map((r) => [r.status, r.retryAfter, r.contentType, r.text]), [
    [429, '120', 'application/json', '{"success":false}'],
    [200, null, 'text/html', 'not json'],
    [200, null, 'application/json', '{"success":true,"data":[]}'],
  ]);
  const reqs = service.requestsTo('GET', '/compute/tasks/pull');
  assert.equal(reqs.length, 3);
  assert.equal(reqs[0].rawBody, '');
  assert.equal(reqs[0].body, undefined);
  assert.equal(reqs[0].query.nodeId, 'n1');
});

test('fake service: unscripted calls get a 404 JSON and are recorded as such', async (t) => {
  const { page, service } = await rig.open(t);
  const reply = await page.evaluate(() => window.callService('/users/earnings'));
  assert.equal(reply.status, 404);
  assert.equal(JSON.parse(reply.text).success, false);
  assert.deepEqual(service.unscripted().map((r) => `${r.method} ${r.path}`), ['GET /users/earnings']);
  const health = await page.evaluate(() => window.callService('/health'));
  assert.equal(health.status, 200);
});

test('fake service: a reply can depend on the request', async (t) => {
  const { page, service } = await rig.open(t);
  service.replyAlways('POST', '/echo', (req) => ({ json: { got: req.body } }));
  const reply = await page.evaluate(() => window.callService('/echo', { method: 'POST', body: '{"n":3}' }));
  assert.deepEqual(JSON.parse(reply.text), { got: { n: 3 } });
});

test('fake service: a delayed reply arrives; waitForRequest counts matches', async (t) => {
  const { page, service } = await rig.open(t);
  service.reply('GET', '/slow', { delay: 200, json: { late: true } });
  const pending = page.evaluate(() => window.callService('/slow'));
  const req = await service.waitForRequest({ method: 'GET', path: '/slow' });
  assert.equal(req.path, '/slow');
  assert.equal((await pending).text, '{"late":true}');
  await assert.rejects(service.waitForRequest({ path: '/slow' }, { nth: 2, timeout: 50 }), /did not arrive/);
});

test('clock: a never-answered request times out only when the clock says so', async (t) => {
  const { page, service } = await rig.open(t, { clock: true });
  assert.equal(await page.evaluate(() => Date.now()), CLOCK_START);
  service.reply('GET', '/hang', { never: true });
  await page.evaluate(() => {
    window.outcome = null;
    window.callWithTimeout('/hang', 10000).then((o) => { window.outcome = o; });
  });
  await service.waitForRequest({ path: '/hang' });
  await page.clock.runFor(9999);
  assert.equal(await page.evaluate(() => window.outcome), null);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.outcome !== null);
  assert.equal(await page.evaluate(() => window.outcome), 'AbortError');
});

test('page errors are collected, and fail the test unless expected', async (t) => {
  const session = await rig.open(t, { path: '/throws.html', expectPageErrors: true });
  await session.page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(session.pageErrors.length, 1);
  assert.match(session.pageErrors[0].message, /fixture boom/);
  assert.throws(() => session.assertNoPageErrors(), /fixture boom/);
});

test('an unexpected page error fails the test that met it', () => {
  // Without this the inner runner talks to ours instead of printing TAP.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const run = spawnSync(process.execPath, ['--test', '--test-reporter=tap', path.join(FIXTURES_DIR, 'unexpected-page-error.mjs')], {
    encoding: 'utf8', env,
  });
  assert.notEqual(run.status, 0, run.stdout);
  assert.match(run.stdout, /^# fail 1$/m);
  assert.match(run.stdout, /uncaught page error[\s\S]*fixture boom/);
});

test('reset forgets scripts and records between tests', async (t) => {
  const { service } = await rig.open(t, { navigate: false });
  service.reply('GET', '/x', { json: 1 }).replyAlways('GET', '/y', { json: 2 });
  await fetch(`${service.url}/x`);
  service.reset();
  assert.equal(service.requests.length, 0);
  const reply = await fetch(`${service.url}/x`);
  assert.equal(reply.status, 404);
  assert.equal((await fetch(`${service.url}/y`)).status, 404);
});
