// Native speed: work per second of the four types the page can compute, in
// the client's task worker (the program's --worker mode, the native side)
// against the same work in the page's script engine, the page's executor
// (realTaskExecutor.runWorkload) computing it in a plain page without a host.
// The page's engine is the host's own, JavaScriptCore, in Debian's bare
// WebKitGTK browser (MiniBrowser) on a display of its own; ZEQ_SPEED_PEER=
// chromium (or "minibrowser,chromium") measures V8 in Chromium as well. Inside
// the real host the page always has a bridge and never computes itself, which
// is why the page side is a plain page.
//
// Both sides run the same parameters, in the form the reference service's
// generator makes them (service/src/workloads.cpp). Its sums and hash chains
// are long enough to time as they are; its data sets (500 numbers) and texts
// (2 000 to 10 000 characters) take microseconds, so those are grown to the
// sizes a task may hold at most (100 000 numbers, texts of 200 000 to 1 000 000
// characters). Work is counted in the type's own unit (numbers, terms, rounds,
// characters), so that tasks of different sizes add up.
//
// The worker is timed by its own measure of each task (the reply's "seconds":
// the workload alone, not the frame's parsing); the page by its clock around
// the executor's calls. Each measurement repeats the type's tasks until the
// side has worked for at least ZEQ_SPEED_SECONDS (default 1). Rounds
// (ZEQ_SPEED_ROUNDS, default 5) interleave the sides, each type measured by
// both before the next, the order turned each round, so that a load spike on
// the shared machine falls on both; the ratio is given as min/median/max. The
// results of both sides are compared member for member, on the timed tasks and
// on further tasks of the generator's own sizes: a difference is a fault.
// It reports; it never fails on the figures.
import { spawn, execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { available, programs, startProgram } from './lib/programs.mjs';
import { median, spread } from './lib/stats.mjs';
import { clientBinary, makeProfile, startDisplay } from '../tests/e2e/harness.mjs';
import { resolve as resolveAsset } from '../tests/ui/lib/static-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiRoot = path.join(here, '../ui');
const require = createRequire(path.join(here, '../tests/package.json'));

const ROUNDS = Number(process.env.ZEQ_SPEED_ROUNDS || 5);
const MIN_SECONDS = Number(process.env.ZEQ_SPEED_SECONDS || 1);
const GOAL = 3;
const PEERS = (process.env.ZEQ_SPEED_PEER || 'minibrowser').split(',').map((name) => name.trim()).filter(Boolean);
// Tasks of the generator's own sizes whose results are compared but not timed.
const CHECKED_TASKS = 24;
// A page that has not asked for its first job by then is not coming; one
// that takes longer than JOB_MS over a job is stuck.
const PAGE_START_MS = 60000;
const JOB_MS = 300000;

// ---- The tasks ----------------------------------------------------------------

// A small seeded generator (mulberry32), so that every run times the same work.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6D2B79F5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const between = (low, high) => low + Math.floor(next() * (high - low + 1));
  const ALPHANUMERIC = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  const text = (length) => {
    const chars = new Array(length);
    for (let i = 0; i < length; i++) chars[i] = ALPHANUMERIC[between(0, ALPHANUMERIC.length - 1)];
    return chars.join('');
  };
  const oneOf = (choices) => choices[between(0, choices.length - 1)];
  return { between, text, oneOf };
}

// Each type's task as the generator makes it, of a given size (`make`), and
// the sizes drawn for the timed tasks and for those only compared.
const TYPES = {
  data_analysis: {
    unit: 'numbers',
    make: (g, numbers) => ({ dataset: Array.from({ length: numbers }, () => g.between(1, 9999) / 100) }),
    work: (params) => params.dataset.length,
    timedSize: () => 100000,
    generatedSize: () => 500,
    describe: '100 000 numbers (the most a task holds; the generator makes 500)',
  },
  compute: {
    unit: 'terms',
    make: (g, complexity) => ({ complexity }),
    work: (params) => params.complexity,
    timedSize: (g, i) => [1000000, 500000, 1000000, 200000][i],
    generatedSize: (g) => g.oneOf([200000, 500000, 1000000]),
    describe: "200 000 to 1 000 000 terms (the generator's sizes)",
  },
  hash_calculation: {
    unit: 'rounds',
    make: (g, iterations) => ({ input: g.text(64), algorithm: 'SHA-256', iterations }),
    work: (params) => params.iterations,
    timedSize: (g, i) => [2000, 1000, 2000, 500][i],
    generatedSize: (g) => g.oneOf([500, 1000, 2000]),
    describe: "500 to 2 000 rounds over 64 characters (the generator's sizes)",
  },
  data_compression: {
    unit: 'characters',
    make: (g, length) => ({ input: g.text(length) }),
    work: (params) => params.input.length,
    timedSize: (g) => g.between(200000, 1000000),
    generatedSize: (g) => g.between(2000, 10000),
    describe: '200 000 to 1 000 000 characters (the generator makes 2 000 to 10 000)',
  },
};
const TIMED_TASKS = 4;

function makeTasks() {
  const tasks = {};
  Object.entries(TYPES).forEach(([type, kind], index) => {
    const g = generator(0x5eed + index);
    const timed = Array.from({ length: TIMED_TASKS }, (_, i) => kind.make(g, kind.timedSize(g, i)));
    const checked = Array.from({ length: CHECKED_TASKS }, () => kind.make(g, kind.generatedSize(g)));
    tasks[type] = { timed, checked };
  });
  return tasks;
}

// ---- The native side: the worker, spoken to in its frames --------------------

class Worker {
  constructor(binary) {
    this.child = spawn(binary, ['--worker'], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.waiting = [];
    this.nextId = 1;
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (!waiter) return;
      try {
        waiter.resolve(JSON.parse(line));
      } catch (error) {
        waiter.reject(new Error(`the worker wrote a line that is not JSON: ${line.slice(0, 200)}`));
      }
    });
    this.child.on('exit', (code, signal) => {
      const error = new Error(`the worker ended (${signal || code}): ${this.stderr}`);
      this.waiting.splice(0).forEach((waiter) => waiter.reject(error));
      this.gone = error;
    });
    // The frame's text apart from its id, made once per task: a data set's
    // text is written here, not on each run.
    this.frames = new Map();
  }

  run(type, params) {
    if (this.gone) return Promise.reject(this.gone);
    let rest = this.frames.get(params);
    if (!rest) {
      rest = `,"type":${JSON.stringify(type)},"threads":1,"params":${JSON.stringify(params)}}\n`;
      this.frames.set(params, rest);
    }
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(`{"id":${id}${rest}`);
    }).then((reply) => {
      if (reply.id !== id) throw new Error(`the worker answered ${reply.id} to ${id}`);
      if (!reply.ok) throw new Error(`the worker failed a ${type} task: ${reply.error}`);
      return reply;
    });
  }

  // Repeats the tasks until they have worked `minSeconds` by the worker's measure.
  async measure(type, tasks, minSeconds) {
    let seconds = 0;
    let work = 0;
    let runs = 0;
    while (seconds < minSeconds || runs < tasks.length) {
      const params = tasks[runs % tasks.length];
      const reply = await this.run(type, params);
      seconds += reply.seconds;
      work += TYPES[type].work(params);
      runs += 1;
    }
    return { seconds, work, runs };
  }

  async results(type, tasks) {
    const out = [];
    for (const params of tasks) out.push((await this.run(type, params)).result);
    return out;
  }

  stop() {
    this.child.stdin.end();
    return new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) resolve();
      else this.child.once('exit', resolve);
    });
  }
}

// ---- The page side: a plain page that asks this script for jobs -------------

// What the page runs: the bundle's sandbox (for its SHA-256) and executor, as
// served to the window, then the loop below.
const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>native speed</title></head>
<body>
<script src="/security-sandbox.js"></script>
<script src="/real-task-executor.js"></script>
<script src="/speed/driver.js"></script>
</body></html>`;

// Runs in the page. Asks for a job, runs the executor on the job's tasks until
// the job's time has passed (or, for a results job, once each), answers, and
// asks again. The tasks come once, at the start, as JSON.
const DRIVER = `(async () => {
  const send = (where, body) => fetch(where, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  try {
    const tasks = await (await fetch('/speed/tasks')).json();
    await send('/speed/hello', {
      userAgent: navigator.userAgent,
      bridge: window.__ZEQ__ !== undefined,
      executor: Boolean(window.realTaskExecutor && typeof window.realTaskExecutor.runWorkload === 'function'),
      secure: window.isSecureContext,
    });
    for (;;) {
      const job = await (await fetch('/speed/next', { cache: 'no-store' })).json();
      if (job.done) break;
      const list = tasks[job.type][job.set];
      if (job.results) {
        const results = [];
        for (const params of list) results.push(await window.realTaskExecutor.runWorkload(job.type, params));
        await send('/speed/answer', { results });
        continue;
      }
      let runs = 0;
      const started = performance.now();
      while (performance.now() - started < job.minSeconds * 1000 || runs < list.length) {
        await window.realTaskExecutor.runWorkload(job.type, list[runs % list.length]);
        runs += 1;
      }
      await send('/speed/answer', { seconds: (performance.now() - started) / 1000, runs });
    }
  } catch (error) {
    await send('/speed/answer', { error: String(error && error.stack || error) });
  }
})();`;

// Serves the bundle and the page, and hands the page one job at a time.
async function startPageServer(tasks) {
  const tasksText = JSON.stringify(tasks);
  let waitingPage = null;  // the page's open request for its next job
  let pendingJob = null;   // a job no request has taken yet
  let answer = null;       // resolves the job being run
  let hello = null;
  let failedEarly = null;
  const helloArrived = new Promise((resolve, reject) => { hello = resolve; failedEarly = reject; });

  const body = (req) => new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (e) { reject(e); }
    });
  });
  const send = (res, type, text) => res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(text);
  const hand = () => {
    if (!waitingPage || !pendingJob) return;
    send(waitingPage, 'application/json', JSON.stringify(pendingJob));
    waitingPage = null;
    pendingJob = null;
  };

  const server = http.createServer(async (req, res) => {
    const where = new URL(req.url, 'http://x').pathname;
    try {
      if (where === '/speed/index.html') return send(res, 'text/html', PAGE);
      if (where === '/speed/driver.js') return send(res, 'text/javascript', DRIVER);
      if (where === '/speed/tasks') return send(res, 'application/json', tasksText);
      if (where === '/speed/hello') {
        hello(await body(req));
        return send(res, 'application/json', '{}');
      }
      if (where === '/speed/next') {
        waitingPage = res;
        return hand();
      }
      if (where === '/speed/answer') {
        const got = await body(req);
        send(res, 'application/json', '{}');
        const settle = answer;
        answer = null;
        // An error before the first job: the page could not even start.
        if (!settle && got.error) return failedEarly(new Error(`the page failed: ${got.error}`));
        return settle?.(got);
      }
      if (where === '/favicon.ico') return res.writeHead(404).end();
      const entry = await resolveAsset(uiRoot, decodeURIComponent(where));
      if (!entry) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': entry.contentType, 'Content-Length': entry.bytes.length }).end(entry.bytes);
    } catch (error) {
      res.writeHead(500).end(String(error));
    }
  });
  server.requestTimeout = 0;
  server.headersTimeout = 0;
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;

  const ask = (job) => new Promise((resolve, reject) => {
    answer = (got) => (got.error ? reject(new Error(`the page failed: ${got.error}`)) : resolve(got));
    pendingJob = job;
    hand();
  });
  return {
    url: `${origin}/speed/index.html`,
    helloArrived,
    measure: (type, minSeconds) => ask({ type, set: 'timed', minSeconds }).then((got) => ({
      seconds: got.seconds,
      runs: got.runs,
      work: Array.from({ length: got.runs }, (_, i) => TYPES[type].work(tasks[type].timed[i % tasks[type].timed.length]))
        .reduce((a, b) => a + b, 0),
    })),
    results: (type, set) => ask({ type, set, results: true }).then((got) => got.results),
    async close() {
      if (waitingPage) send(waitingPage, 'application/json', JSON.stringify({ done: true }));
      server.closeAllConnections();
      await new Promise((ok) => server.close(ok));
    },
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// A page engine: the program holding the page, and how to end it.
async function startEngine(name, url) {
  if (name === 'minibrowser') {
    // Drawn as our client draws, without accelerated compositing: without a
    // GPU that would be GL in software, a processor's worth of noise.
    const program = programs['minibrowser-nogl']();
    if (!available(program)) return null;
    const display = await startDisplay();
    const profile = await makeProfile();
    const running = startProgram(program, { display: display.display, profile, url });
    let version = 'WebKitGTK';
    try {
      version = `WebKitGTK ${execFileSync('dpkg-query', ['-W', '-f=${Version}', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' })}`;
    } catch { /* the figure stands without it */ }
    return {
      label: `MiniBrowser (JavaScriptCore, ${version})`,
      exited: running.exited,
      stderr: () => running.stderr,
      async stop() {
        await running.stop();
        await profile.dispose();
        await display.stop();
      },
    };
  }
  if (name === 'chromium') {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    // Not awaited: the page's loop keeps it busy until the last job.
    page.goto(url).catch(() => {});
    return {
      label: `Chromium (V8, ${browser.version()})`,
      exited: new Promise((resolve) => browser.once('disconnected', () => resolve({ disconnected: true }))),
      stderr: () => '',
      stop: () => browser.close(),
    };
  }
  throw new Error(`unknown page engine ${name} (ZEQ_SPEED_PEER: minibrowser, chromium)`);
}

// ---- Comparing results ----------------------------------------------------------

// The first member in which the two differ, as a path and both values; null when equal.
function difference(a, b, at = '') {
  if (Object.is(a, b)) return null;
  const bothObjects = a && b && typeof a === 'object' && typeof b === 'object';
  if (!bothObjects || Array.isArray(a) !== Array.isArray(b)) return { at: at || '(whole)', native: a, page: b };
  const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])].sort();
  for (const key of keys) {
    const found = difference(a[key], b[key], `${at}.${key}`);
    if (found) return found;
  }
  return null;
}

function compare(type, set, params, nativeResults, pageResults) {
  const faults = [];
  params.forEach((p, i) => {
    const found = difference(nativeResults[i], pageResults[i]);
    if (!found) return;
    const shown = JSON.stringify(p, (key, value) => {
      if (typeof value === 'string' && value.length > 80) return `${value.slice(0, 40)}… (${value.length} characters)`;
      if (Array.isArray(value) && value.length > 8) return `[${value.slice(0, 5).join(',')},… (${value.length} numbers)]`;
      return value;
    });
    faults.push(`${type} (${set} task ${i}: ${shown}): ${found.at}`
      + ` native ${JSON.stringify(found.native)}, page ${JSON.stringify(found.page)}`);
  });
  return faults;
}

// ---- The run ----------------------------------------------------------------------

const tasks = makeTasks();
const worker = new Worker(clientBinary);
const faults = [];
const engines = [];
const figures = {};  // figures[engine label][type]: per round, units per second of each side

// One engine's page: the results compared, then the interleaved rounds.
async function measureEngine(name) {
  const server = await startPageServer(tasks);
  let engine = null;
  try {
    engine = await startEngine(name, server.url);
    if (!engine && name === 'minibrowser') {
      console.log(`native speed: ${programs.minibrowser().command} is not installed; measuring the page in Chromium (V8) instead`);
      engine = await startEngine('chromium', server.url);
    }
    // An engine that goes away, or whose web process hangs, answers no job:
    // the run ends with the reason instead of waiting for ever.
    const gone = engine.exited.then((how) => { throw new Error(`${engine.label} ended (${JSON.stringify(how)}): ${engine.stderr()}`); });
    gone.catch(() => {});
    const page = (job) => withTimeout(Promise.race([job, gone]), JOB_MS, `${engine.label} answered no job for ${JOB_MS / 1000} s`);
    const hello = await withTimeout(Promise.race([server.helloArrived, gone]), PAGE_START_MS,
      `${engine.label} did not run the page within ${PAGE_START_MS / 1000} s: ${engine.stderr()}`);
    if (hello.bridge) throw new Error('the page has a host bridge (window.__ZEQ__): it would not compute in the page');
    if (!hello.executor) throw new Error('the page has no realTaskExecutor.runWorkload');
    if (!hello.secure) throw new Error('the page is not a secure context: it has no crypto.subtle');
    engine.userAgent = hello.userAgent;
    engines.push(engine);
    const rows = {};
    figures[engine.label] = rows;

    // The results first, once per task: this also warms both sides up (the
    // page's engine compiles its hot loops, the worker's pages come in).
    for (const type of Object.keys(TYPES)) {
      for (const set of ['timed', 'checked']) {
        const nativeResults = await worker.results(type, tasks[type][set]);
        const pageResults = await page(server.results(type, set));
        faults.push(...compare(type, set, tasks[type][set], nativeResults, pageResults).map((f) => `${engine.label}: ${f}`));
      }
    }

    for (let round = 0; round < ROUNDS; round++) {
      for (const type of Object.keys(TYPES)) {
        const sides = [
          ['native', () => worker.measure(type, tasks[type].timed, MIN_SECONDS)],
          ['page', () => page(server.measure(type, MIN_SECONDS))],
        ];
        if (round % 2) sides.reverse();
        const row = {};
        for (const [side, measure] of sides) {
          const m = await measure();
          row[side] = m.work / m.seconds;
          row[`${side}Runs`] = m.runs;
        }
        (rows[type] ??= []).push(row);
      }
    }
  } finally {
    await server.close().catch(() => {});
    await engine?.stop().catch(() => {});
  }
}

try {
  for (const name of PEERS) await measureEngine(name);
} finally {
  await worker.stop();
}

const rate = (x) => (x >= 1e6 ? `${(x / 1e6).toFixed(2)} M` : x >= 1e3 ? `${(x / 1e3).toFixed(1)} k` : x.toFixed(1));
console.log(`native speed: work per second in the worker (${path.basename(clientBinary)} --worker, one thread, its own`
  + ` measure of each task's work) against the page's executor computing the same tasks without a host;`
  + ` ${ROUNDS} interleaved rounds, each side working >= ${MIN_SECONDS} s per measurement (ZEQ_SPEED_ROUNDS, ZEQ_SPEED_SECONDS);`
  + ` goal: the worker >= ${GOAL}x the page`);
for (const engine of engines) {
  console.log(`page: ${engine.label}; ${engine.userAgent}`);
  for (const [type, rows] of Object.entries(figures[engine.label])) {
    const ratios = rows.map((r) => r.native / r.page);
    const mid = median(ratios);
    const of = (key, format) => spread(rows.map((r) => r[key]), format);
    console.log(`  ${type.padEnd(17)} ${TYPES[type].describe}`);
    console.log(`    ${TYPES[type].unit}/s native ${of('native', rate)}, page ${of('page', rate)};`
      + ` ratio ${spread(ratios, (x) => x.toFixed(2))} (goal >= ${GOAL}: ${mid >= GOAL ? 'met' : 'not met'} at the median);`
      + ` tasks per measurement native ${of('nativeRuns', String)}, page ${of('pageRuns', String)}`);
  }
}
const compared = Object.keys(TYPES).length * (TIMED_TASKS + CHECKED_TASKS);
if (faults.length) {
  console.log(`FAULT: the page and the worker disagree on ${faults.length} of ${compared * engines.length} results:`);
  faults.slice(0, 20).forEach((f) => console.log(`  ${f}`));
  process.exitCode = 1;
} else {
  console.log(`results: the page and the worker agree member for member on all ${compared} tasks`
    + ` (${TIMED_TASKS} timed and ${CHECKED_TASKS} of the generator's own sizes per type)${engines.length > 1 ? ' in each engine' : ''}`);
}
