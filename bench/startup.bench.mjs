// Start and footprint: how long the client takes from process start to its
// sign-in page painted, and how much memory it holds then, against two peers
// showing the same bundle under the same Xvfb: Debian's bare WebKitGTK
// browser (MiniBrowser, the engine we embed) and Chromium in app mode. The
// peers load ui/ from a loopback static server that serves it the way the
// client serves its embedded copy; ours serves its own.
//
// Method: each program is started with a fresh profile and the moment of its
// spawn is taken; the root window's pixels are then read over the X protocol
// every ZEQ_STARTUP_POLL_MS (default 40) and the program counts as painted
// when its window shows the sign-in page's card at full opacity on the brand
// gradient (lib/sign-in-paint.mjs). The same pixel test applies to all three,
// whatever their window chrome. ZEQ_STARTUP_SETTLE_MS (default 3000) later,
// memory is read for every process of the program's session (the program,
// its web, network, GPU or zygote processes): PSS summed from smaps_rollup,
// and the footprint, each physical page counted once, from the page frame
// numbers in /proc/PID/pagemap (root only; otherwise PSS alone). Compare
// footprints: PSS falls whenever some other program on the machine maps the
// same libraries, so on a shared machine it moves with the neighbours.
//
// Programs start one at a time in turns (ours, MiniBrowser, Chromium, ours,
// ...) for ZEQ_STARTUP_ROUNDS (default 5) rounds after one unrecorded warm-up
// round that brings every program's files into the page cache. The figures
// are min / median / max; the ratios compare medians.
//
// ZEQ_STARTUP_CLIENTS="label=path,..." measures several builds of the client
// in the same turns (for weighing a web view setting); ZEQ_STARTUP_PEERS
// picks the peers. By default they are MiniBrowser as shipped, which
// composites with GL (without a GPU, GL in software), the same drawing as our
// client does without compositing ("minibrowser-nogl"), and Chromium.
import { startStaticServer } from '../tests/ui/lib/static-server.mjs';
import { makeProfile, repoRoot, sleep, startDisplay } from '../tests/e2e/harness.mjs';
import { programMemory } from './lib/footprint.mjs';
import { available, programs, startProgram } from './lib/programs.mjs';
import { signInPagePainted, waitForSignInPage } from './lib/sign-in-paint.mjs';
import { median, mib, spread } from './lib/stats.mjs';
import { XScreen } from './lib/x-screen.mjs';

const rounds = Number(process.env.ZEQ_STARTUP_ROUNDS || 5);
const warmups = Number(process.env.ZEQ_STARTUP_WARMUP ?? 1);
const settleMs = Number(process.env.ZEQ_STARTUP_SETTLE_MS || 3000);
const pollMs = Number(process.env.ZEQ_STARTUP_POLL_MS || 40);

function contenders() {
  const clients = (process.env.ZEQ_STARTUP_CLIENTS ?? 'ours').split(',').filter(Boolean).map((entry) => {
    const [label, binary] = entry.split('=');
    return { label, program: programs.ours(binary ? { binary } : {}), ours: true };
  });
  const peers = (process.env.ZEQ_STARTUP_PEERS ?? 'minibrowser,minibrowser-nogl,chromium').split(',').filter(Boolean)
    .map((name) => ({ label: name, program: programs[name]() }));
  for (const { label, program } of [...clients, ...peers]) {
    if (!program) throw new Error(`unknown program ${label}`);
    if (!available(program)) throw new Error(`${label}: ${program.command} is not installed`);
  }
  return [...clients, ...peers];
}

async function startOnce(contender, { screen, display, url }) {
  const profile = await makeProfile();
  let run;
  try {
    // The previous program's window must be gone, or its page would count.
    for (let i = 0; signInPagePainted(await screen.grab()); i++) {
      if (i > 100) throw new Error('the screen still shows a sign-in page from the previous start');
      await sleep(50);
    }
    const started = performance.now();
    run = startProgram(contender.program, { display, profile, url });
    const painted = await waitForSignInPage(screen, { interval: pollMs, gone: run.exited })
      .catch((error) => { throw new Error(`${contender.label}: ${error.message}\n${run.stderr}`); });
    await sleep(settleMs);
    return { paintMs: painted - started, ...programMemory(run.processes()) };
  } finally {
    await run?.stop();
    await profile.dispose();
  }
}

function describeProcesses(memory) {
  const byName = {};
  for (const p of memory.processes) byName[p.name] = (byName[p.name] || 0) + p.pss;
  return Object.entries(byName).sort((a, b) => b[1] - a[1]).map(([name, pss]) => `${name} ${mib(pss)}`).join(', ');
}

const list = contenders();
console.log(`start and footprint: ${rounds} rounds of ${list.map((c) => c.label).join(', ')} in turns`
  + ` after ${warmups} warm-up round(s); memory read ${settleMs} ms after the paint; screen polled every ${pollMs} ms`
  + ' (ZEQ_STARTUP_ROUNDS, ZEQ_STARTUP_WARMUP, ZEQ_STARTUP_SETTLE_MS, ZEQ_STARTUP_POLL_MS)');
if (process.getuid() === 0 && list.some((c) => c.label === 'chromium')) console.log('running as root: Chromium runs with --no-sandbox');

const xvfb = await startDisplay();
const server = await startStaticServer(`${repoRoot}/ui`);
const screen = await XScreen.open(xvfb.display);
const results = new Map(list.map((c) => [c.label, []]));
try {
  const context = { screen, display: xvfb.display, url: `${server.origin}/index.html` };
  for (let round = 1 - warmups; round <= rounds; round++) {
    for (const contender of list) {
      const result = await startOnce(contender, context);
      if (round < 1) continue;
      results.get(contender.label).push(result);
      console.log(`  round ${round} ${contender.label.padEnd(16)} painted after ${result.paintMs.toFixed(0).padStart(5)} ms;`
        + ` PSS ${mib(result.pss).padStart(6)} MiB; footprint ${result.footprint === null ? '-' : mib(result.footprint)} MiB;`
        + ` ${result.processes.length} processes (${describeProcesses(result)})`);
    }
  }
} finally {
  screen.close();
  await server.close();
  await xvfb.stop();
}

const footprintKnown = [...results.values()].flat().every((r) => r.footprint !== null);
console.log(footprintKnown ? `footprint from page frame numbers (running as uid ${process.getuid()})`
  : 'page frame numbers read as 0 (no CAP_SYS_ADMIN): footprint not available, PSS only');
const figures = {};
console.log('\nmin / median / max');
for (const [label, runs] of results) {
  const paint = runs.map((r) => r.paintMs);
  const pss = runs.map((r) => r.pss);
  const footprint = runs.map((r) => r.footprint);
  figures[label] = { paint: median(paint), pss: median(pss), footprint: footprintKnown ? median(footprint) : null };
  console.log(`  ${label.padEnd(16)} paint ${spread(paint, (v) => v.toFixed(0))} ms;`
    + ` PSS ${spread(pss, mib)} MiB${footprintKnown ? `; footprint ${spread(footprint, mib)} MiB` : ''}`);
}

const ratio = (a, b) => (b ? (a / b).toFixed(2) : '-');
for (const { label } of list.filter((c) => c.ours)) {
  for (const peer of list.filter((c) => !c.ours)) {
    const [a, b] = [figures[label], figures[peer.label]];
    console.log(`${label}/${peer.label}: paint ${ratio(a.paint, b.paint)}x, PSS ${ratio(a.pss, b.pss)}x`
      + (footprintKnown ? `, footprint ${ratio(a.footprint, b.footprint)}x` : ''));
  }
}
console.log('goals: footprint at most 0.9x MiniBrowser and 0.8x Chromium; paint at most 1.0x MiniBrowser');
