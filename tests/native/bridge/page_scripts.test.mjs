// The bridge's page scripts in a real page (Debian's Chromium), with a stand-in
// for WebKit's message channel that records what the page posts to the host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.resolve(here, '../../../src/bridge/page_scripts.cpp'), 'utf8');
const [invokeScript, linkScript] = [...source.matchAll(/R"JS\(([\s\S]*?)\)JS"/g)].map((m) => m[1]);

const APP = 'http://app.test/';
const ELSEWHERE = 'https://elsewhere.test/';

// Replies as the host would: resolve with a value, or reject the way WebKit
// does (an Error) or with a bare text.
const channelScript = `
  window.__posted = [];
  window.__nextReply = { value: null };
  const zeq = {
    postMessage(value) {
      // WebKit serialises the value as structured clone does: a function throws.
      window.__posted.push(structuredClone(value));
      const reply = window.__nextReply;
      if (reply.errorObject) return Promise.reject(new Error(reply.errorObject));
      if (reply.errorText) return Promise.reject(reply.errorText);
      // The host answers with the result's JSON text.
      return Promise.resolve(reply.rawAnswer !== undefined ? reply.rawAnswer : JSON.stringify(reply.value));
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { zeq } } });
`;

let browser;
before(async () => {
  assert.ok(invokeScript && linkScript, 'both scripts are found in page_scripts.cpp');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

async function openPage(t, { channel = true } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  await context.route('**/*', (route) => route.fulfill({
    contentType: 'text/html', body: '<!doctype html><title>x</title><body></body>',
  }));
  if (channel) await context.addInitScript(channelScript);
  await context.addInitScript(invokeScript);
  await context.addInitScript(linkScript);
  const page = await context.newPage();
  await page.goto(APP);
  return { context, page };
}

// Builds the markup, clicks `target` with a synthetic event and reports what
// the host was asked and whether the click's default action was cancelled.
// A listener added after the script's stops any navigation the click would start.
function syntheticClick(page, { html, target = 'a', init = {}, shadow = false, cancelFirst = false }) {
  return page.evaluate(({ html, target, init, shadow, cancelFirst }) => {
    window.__posted.length = 0;
    const holder = document.createElement('div');
    document.body.replaceChildren(holder);
    const root = shadow ? holder.attachShadow({ mode: 'open' }) : holder;
    root.innerHTML = html;
    const element = root.querySelector(target);
    if (cancelFirst) element.addEventListener('click', (e) => e.preventDefault());
    let cancelled = null;
    const after = (e) => { cancelled = e.defaultPrevented; e.preventDefault(); };
    window.addEventListener('click', after);
    element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, ...init }));
    window.removeEventListener('click', after);
    return { posted: window.__posted.slice(), cancelled };
  }, { html, target, init, shadow, cancelFirst });
}

const openCall = (url) => [{ cmd: 'opener:open_url', args: { url } }];

const cases = [
  { name: '_blank https opens', html: '<a href="https://example.org/a?b=1" target="_blank">x</a>', opens: 'https://example.org/a?b=1' },
  { name: '_blank http opens', html: '<a href="http://example.org/" target="_blank">x</a>', opens: 'http://example.org/' },
  { name: '_blank mailto opens', html: '<a href="mailto:help@example.org" target="_blank">x</a>', opens: 'mailto:help@example.org' },
  { name: '_blank tel opens', html: '<a href="tel:+8610" target="_blank">x</a>', opens: 'tel:+8610' },
  { name: 'relative _blank address is resolved', html: '<a href="/withdraw.html" target="_blank">x</a>', opens: `${APP}withdraw.html` },
  { name: 'click inside the anchor', html: '<a href="https://example.org/" target="_blank"><b><i>x</i></b></a>', target: 'i', opens: 'https://example.org/' },
  { name: 'anchor in a shadow tree', html: '<a href="https://example.org/" target="_blank"><span>x</span></a>', target: 'span', shadow: true, opens: 'https://example.org/' },
  { name: 'Ctrl on a plain link opens', html: '<a href="https://example.org/">x</a>', init: { ctrlKey: true }, opens: 'https://example.org/' },
  { name: 'Shift on a plain link opens', html: '<a href="https://example.org/">x</a>', init: { shiftKey: true }, opens: 'https://example.org/' },
  { name: 'plain link is left alone', html: '<a href="https://example.org/">x</a>' },
  { name: '_blank ftp is left alone', html: '<a href="ftp://example.org/f" target="_blank">x</a>' },
  { name: '_blank file is left alone', html: '<a href="file:///etc/passwd" target="_blank">x</a>' },
  { name: '_blank javascript is left alone', html: '<a href="javascript:void(0)" target="_blank">x</a>' },
  { name: 'anchor without address', html: '<a target="_blank">x</a>' },
  { name: 'no anchor at all', html: '<span>x</span>', target: 'span' },
  { name: 'Meta held', html: '<a href="https://example.org/" target="_blank">x</a>', init: { metaKey: true } },
  { name: 'Alt held', html: '<a href="https://example.org/" target="_blank">x</a>', init: { altKey: true } },
  { name: 'middle button', html: '<a href="https://example.org/" target="_blank">x</a>', init: { button: 1 } },
  { name: 'already cancelled by the page', html: '<a href="https://example.org/" target="_blank">x</a>', cancelFirst: true, cancelledBefore: true },
];

test('link interception follows the four steps', async (t) => {
  const { page } = await openPage(t);
  for (const c of cases) {
    const { posted, cancelled } = await syntheticClick(page, c);
    assert.deepEqual(posted, c.opens ? openCall(c.opens) : [], c.name);
    assert.equal(cancelled, Boolean(c.opens || c.cancelledBefore), `${c.name}: default action cancelled`);
  }
});

test('a real click on a _blank web link asks the host and does not navigate', async (t) => {
  const { context, page } = await openPage(t);
  let popups = 0;
  context.on('page', () => { popups += 1; });
  // Into the loaded document: setContent would reopen it and drop the script's listener.
  await page.evaluate((href) => {
    document.body.innerHTML = `<a id="out" href="${href}" target="_blank">out</a> <a id="in" href="${href}">in</a>`;
  }, `${ELSEWHERE}page`);
  await page.click('#out');
  await page.waitForFunction(() => window.__posted.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__posted), openCall(`${ELSEWHERE}page`));
  assert.equal(popups, 0);
  assert.equal(page.url(), APP);

  // The same address without "_blank" navigates the page itself.
  await Promise.all([page.waitForURL(`${ELSEWHERE}page`), page.click('#in')]);
  assert.equal(popups, 0);
});

test('invoke posts the call and settles with a value or a plain error text', async (t) => {
  const { page } = await openPage(t);
  const outcome = (reply, cmd, args) => page.evaluate(async ({ reply, cmd, args }) => {
    window.__posted.length = 0;
    window.__nextReply = reply;
    try {
      return { value: await window.__ZEQ__.invoke(cmd, args), posted: window.__posted };
    } catch (error) {
      return { error, posted: window.__posted };
    }
  }, { reply, cmd, args });

  const resolved = await outcome({ value: { success: true, token: 't' } }, 'login', { email: 'a', password: 'b' });
  assert.deepEqual(resolved, { value: { success: true, token: 't' }, posted: [{ cmd: 'login', args: { email: 'a', password: 'b' } }] });

  const withoutArgs = await outcome({ value: 1 }, 'get_system_info');
  assert.deepEqual(withoutArgs.posted, [{ cmd: 'get_system_info', args: {} }]);

  // Keys reach the page in the order the host wrote them, not re-sorted or hashed.
  const ordered = await page.evaluate(async () => {
    window.__nextReply = { rawAnswer: '{"b":1,"a":{"d":2,"c":3}}' };
    const value = await window.__ZEQ__.invoke('x', {});
    return JSON.stringify(value);
  });
  assert.equal(ordered, '{"b":1,"a":{"d":2,"c":3}}');

  const notText = await outcome({ rawAnswer: '<not json>' }, 'x', {});
  assert.equal(typeof notText.error, 'string');

  const errorObject = await outcome({ errorObject: '请求失败: Connection refused' }, 'login', {});
  assert.equal(errorObject.error, '请求失败: Connection refused');
  const errorText = await outcome({ errorText: 'command nope not found' }, 'nope', {});
  assert.equal(errorText.error, 'command nope not found');

  const unclonable = await page.evaluate(() => window.__ZEQ__.invoke('login', { email: () => 1 }).then(
    () => 'resolved', (error) => error));
  assert.equal(typeof unclonable, 'string');
  assert.notEqual(unclonable, 'resolved');

  assert.equal(await page.evaluate(() => {
    window.__ZEQ__ = null;
    return typeof window.__ZEQ__.invoke;
  }), 'function', 'the page cannot replace the bridge');
});

test('invoke without the host channel rejects with a text', async (t) => {
  const { page } = await openPage(t, { channel: false });
  const error = await page.evaluate(() => window.__ZEQ__.invoke('login', {}).then(() => 'resolved', (e) => e));
  assert.equal(typeof error, 'string');
  assert.notEqual(error, 'resolved');
});
