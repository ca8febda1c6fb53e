// The build-progress pages read sources outside the fake service: the build log
// on the page's own origin, the build's log server and the client's development
// address. Each is answered here through Playwright's routing, so a test says
// what the source holds (or that it is down) before every tick.
import { setTimeout as pause } from 'node:timers/promises';
import { until, openPaused } from './core-helpers.mjs';

export const LOG_SERVER = 'http://127.0.0.1:8765';
export const DEV_ADDRESS = 'http://localhost:1420/';

/**
 * Routes `pattern` to a source whose answer the test sets: `source.answer` is
 * { status, type, body } or 'down' (the connection is refused). `answered`
 * counts the requests routed so far; `paths` lists their paths.
 */
export async function routeSource(page, pattern, answer = 'down') {
  const source = { answer, answered: 0, paths: [] };
  await page.route(pattern, async (route) => {
    const current = source.answer;
    source.paths.push(new URL(route.request().url()).pathname);
    if (current === 'down') {
      await route.abort('connectionrefused');
    } else {
      const { status = 200, type = 'text/plain; charset=utf-8', body = '' } =
        typeof current === 'function' ? current(route.request()) : current;
      await route.fulfill({
        status,
        headers: { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' },
        body,
      });
    }
    source.answered += 1;
  });
  return source;
}

/** The log server's two paths, from a status object and a log text. */
export function logServer({ status, logs = '' }) {
  return (request) => (new URL(request.url()).pathname === '/status'
    ? { type: 'application/json', body: JSON.stringify(status) }
    : { body: logs });
}

export async function waitFor(check, what, limit = 15000) {
  const deadline = Date.now() + limit;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await pause(10);
  }
}

/** Opens one of the pages with the page clock paused; `beforeLoad` sets up its sources. */
export function openProgressPage(rig, t, path, beforeLoad) {
  return openPaused(rig, t, { path, beforeLoad });
}

/**
 * One period of the page clock: empties `box`, runs the clock, waits until the
 * source has answered `requests` more requests and the page has written `box`
 * again. An emptied box that refills shows the tick really ran.
 */
export async function tick(page, source, { box, requests = 1, ms = 1000 }) {
  const before = source.answered;
  await page.evaluate((sel) => { document.querySelector(sel).textContent = ''; }, box);
  await page.clock.runFor(ms);
  await waitFor(() => source.answered >= before + requests, `${requests} more request(s)`);
  await until(page, (sel) => document.querySelector(sel).childNodes.length > 0, box, { what: `${box} rewritten` });
}

/**
 * Records every fetch call the page makes ({url, mode}), at the moment it is
 * made, so a stopped timer shows as no new call however the network answers.
 */
export function recordFetchCalls(page) {
  return page.addInitScript(() => {
    window.__fetchCalls = [];
    const realFetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      window.__fetchCalls.push({ url: String(input), mode: init?.mode ?? 'cors' });
      return realFetch(input, init);
    };
  });
}

export function fetchCalls(page) {
  return page.evaluate(() => window.__fetchCalls.slice());
}

/** The text and classes of every line in a log box. */
export function logBox(page, id = 'logs') {
  return page.evaluate((i) => [...document.getElementById(i).children]
    .map((row) => ({ text: row.textContent, className: row.className })), id);
}

export function texts(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
}
