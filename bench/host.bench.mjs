// The host program's own costs, each against a peer measured in the same run:
//
// 1. Program size: the client stripped, and the share of it the packed front
//    end takes (the allocated sections of the generated table's object file),
//    with ui/ as it sits on disk against its Brotli-packed size.
// 2. Whole-bundle decode: every entry of the table decoded by the host's own
//    Brotli path (build/zeq-decode-bench), in MB of output per second, against
//    copying the same bytes (memcpy) and reading ui/ from disk, in turns.
// 3. Bridge round trip: in the real client under Xvfb, ZEQ_HOST_CALLS (default
//    1000) sequential window.__ZEQ__.invoke calls of a command the host does
//    not have (its cheapest answer: parsed, looked up and refused on the UI
//    thread, so the figure is the transport itself), against the same number
//    of `await Promise.resolve()` and of MessageChannel round trips in the same
//    page, in turns: p50 and p99 of single calls, and the mean of calls back
//    to back.
//
// Figures are min / median / max over ZEQ_HOST_ROUNDS (default 5) rounds;
// ratios compare medians. Slow figures never fail this; a broken step does.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Driver, buildDir, clientBinary, makeProfile, repoRoot, startDisplay } from '../tests/e2e/harness.mjs';

const rounds = Number(process.env.ZEQ_HOST_ROUNDS || 5);
const calls = Number(process.env.ZEQ_HOST_CALLS || 1000);
const uiDir = path.join(repoRoot, 'ui');
const tableObject = path.join(buildDir, 'src/CMakeFiles/zeq_core.dir/__/generated/ui_assets.cpp.o');
const decodeBench = path.join(buildDir, 'zeq-decode-bench');

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const spread = (values, format) =>
  `${format(Math.min(...values))} / ${format(median(values))} / ${format(Math.max(...values))}`;
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(2)} MiB`;
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(3) : '-');

function treeBytes(folder) {
  let total = 0;
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) total += statSync(path.join(entry.parentPath ?? entry.path, entry.name)).size;
  }
  return total;
}

// The bytes an object file puts into the program: its code and data sections
// (`size -A`), not its zero-filled, debug or note sections.
function loadedBytes(objectFile) {
  const out = execFileSync('size', ['-A', objectFile], { encoding: 'utf8' });
  let total = 0;
  for (const [, name, bytes] of out.matchAll(/^(\.\S+)\s+(\d+)\s+\d+$/gm)) {
    if (/^\.(text|rodata|data|init_array)/.test(name)) total += Number(bytes);
  }
  if (total === 0) throw new Error(`no loaded sections in ${objectFile}:\n${out}`);
  return total;
}

function strippedSize(binary) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'zeq-strip-'));
  try {
    const copy = path.join(folder, path.basename(binary));
    execFileSync('strip', ['-o', copy, binary]);
    return statSync(copy).size;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

function runDecodeBench() {
  const out = execFileSync(decodeBench, ['--ui', uiDir, '--rounds', String(rounds)], { encoding: 'utf8' });
  return JSON.parse(out);
}

// One round in the page: the three kinds of round trip in turns, `calls` of
// each timed one by one for p50 and p99, then back to back for the mean.
// WebKit's page clock steps in whole milliseconds, longer than one call, so
// each timed call starts on a step and its end is placed inside the step it
// falls in by how long a spin then waits for the next step, against the spins
// of the whole step before the call. On this shared machine the page is now
// and then not scheduled for several milliseconds: that is what p99 shows, for
// the peers as much as for the bridge.
const roundScript = `
  const [calls] = arguments;
  const invoke = window.__ZEQ__.invoke;
  const expected = 'command bench:no_such_command not found';
  const channel = new MessageChannel();
  const kinds = {
    bridge: async () => {
      const outcome = await invoke('bench:no_such_command', {}).then(() => 'answered', (reason) => reason);
      if (outcome !== expected) throw new Error('the host answered ' + JSON.stringify(outcome) + ', not ' + expected);
    },
    microtask: () => Promise.resolve(),
    message: () => new Promise((resolve) => {
      channel.port2.onmessage = resolve;
      channel.port1.postMessage(0);
    }),
  };
  const nextTick = () => {
    const from = performance.now();
    let spins = 0;
    let now;
    do { now = performance.now(); spins++; } while (now === from);
    return { now, spins };
  };
  // The clock's step: the smallest of a few.
  let step = Infinity;
  for (let i = 0, last = nextTick().now; i < 20; i++) {
    const now = nextTick().now;
    step = Math.min(step, now - last);
    last = now;
  }
  // The spins of the whole step just before the call are the rate of the
  // moment (the machine's load changes); a step the page was not running
  // through cannot serve.
  const timeOne = async (once) => {
    let full;
    let start;
    do {
      const from = nextTick().now;
      full = nextTick();
      start = full.now;
      if (start - from > step * 1.5) full = null;
    } while (!full);
    await once();
    const end = nextTick();
    return Math.max(0, end.now - start - step * (end.spins / full.spins));
  };
  const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  const result = {};
  for (const [name, once] of Object.entries(kinds)) {
    const samples = [];
    for (let i = 0; i < calls; i++) samples.push(await timeOne(once));
    samples.sort((a, b) => a - b);
    // Back to back for at least 50 ticks, so that the clock's step is lost in the total.
    const start = nextTick().now;
    let done = 0;
    let now = start;
    while (done < calls || now - start < 50) {
      await once();
      done++;
      now = performance.now();
    }
    const mean = (now - start) / done;
    result[name] = { p50: percentile(samples, 0.5), p99: percentile(samples, 0.99), mean };
  }
  channel.port1.close();
  return result;
`;

async function measureBridge() {
  const screen = await startDisplay();
  const profile = await makeProfile();
  let driver;
  try {
    driver = await Driver.start(screen.display, profile);
    await driver.sessionRequest('POST', '/timeouts', { script: 600000 });
    await driver.waitForScript("return !!window.__ZEQ__ && document.readyState === 'complete'", {
      timeout: 60000, what: 'the page with the host bridge',
    });
    // One unrecorded round warms the page's code paths and the host's.
    const perRound = [];
    for (let round = 0; round <= rounds; round++) {
      const reply = await driver.executeAsync(roundScript, Math.min(calls, round === 0 ? 200 : calls));
      if (!reply.ok) throw new Error(`bridge round ${round}: ${reply.error}`);
      if (round > 0) perRound.push(reply.value);
    }
    return perRound;
  } catch (error) {
    throw new Error(`${error.message}\n${(driver?.output ?? '').slice(-4000)}`);
  } finally {
    await driver?.stop();
    await screen.stop();
    await profile.dispose();
  }
}

const rows = [];
const row = (figure, value, peer = '', compared = '') => rows.push([figure, value, peer, compared]);

// 1. Program size.
const decode = runDecodeBench();
const stripped = strippedSize(clientBinary);
const table = loadedBytes(tableObject);
const raw = treeBytes(uiDir);
if (raw !== decode.original_bytes) {
  throw new Error(`ui/ holds ${raw} bytes but the packed table ${decode.original_bytes}: rebuild first`);
}
row('client program, stripped', mib(stripped));
row('packed front end in it', `${kib(table)} (${(100 * table / stripped).toFixed(1)}%)`);
row(`ui/ packed (${decode.entries} files)`, kib(decode.packed_bytes), `raw ${kib(raw)}`,
  `packed/raw ${ratio(decode.packed_bytes, raw)}`);

// 2. Whole-bundle decode.
const mbps = (bytesPerSecond) => (bytesPerSecond / 1e6).toFixed(0);
const decodeRates = decode.rounds.map((r) => r.decode);
row('decode whole bundle, MB/s', spread(decodeRates, mbps), `memcpy ${spread(decode.rounds.map((r) => r.memcpy), mbps)}`,
  `decode/memcpy ${ratio(median(decodeRates), median(decode.rounds.map((r) => r.memcpy)))}`);
row('', '', `read ui/ ${spread(decode.rounds.map((r) => r.disk), mbps)}`,
  `decode/read ${ratio(median(decodeRates), median(decode.rounds.map((r) => r.disk)))}`);
row('whole bundle once, ms', spread(decodeRates.map((rate) => 1000 * decode.original_bytes / rate), (ms) => ms.toFixed(2)));

// 3. Bridge round trip.
const bridge = await measureBridge();
const ms = (value) => value.toFixed(3);
for (const p of ['p50', 'p99', 'mean']) {
  const of = (kind) => bridge.map((r) => r[kind][p]);
  row(`bridge round trip ${p}, ms (${calls} calls)`, spread(of('bridge'), ms),
    `microtask ${spread(of('microtask'), ms)}`, `bridge/microtask ${ratio(median(of('bridge')), median(of('microtask')))}`);
  row('', '', `postMessage ${spread(of('message'), ms)}`,
    `bridge/postMessage ${ratio(median(of('bridge')), median(of('message')))}`);
}

const headings = ['figure', 'ours (min / median / max)', 'peer (min / median / max)', 'ratio of medians'];
const widths = headings.map((heading, i) => Math.max(heading.length, ...rows.map((r) => r[i].length)));
const line = (cells) => cells.map((cell, i) => cell.padEnd(widths[i])).join('  ').trimEnd();
console.log(line(headings));
console.log(line(widths.map((w) => '-'.repeat(w))));
for (const r of rows) console.log(line(r));
