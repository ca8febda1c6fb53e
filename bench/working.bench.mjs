// The client at work: signed in against the reference service under Xvfb
// and left alone for ZEQ_WORK_MINUTES (default 10) minutes, pulling and
// running tasks as it does for a user who walked away. Every
// ZEQ_WORK_INTERVAL seconds (default 30) it samples the PSS of the whole
// process tree (the program, its web and network processes) and the
// processor time each process used. At the end it prints the least-squares
// slope of the tree's PSS over the last half of the run (it must level off)
// and the processor seconds per minute, process by process.
//
// The peer is Debian's bare WebKitGTK browser (MiniBrowser, the engine we
// embed) holding the same bundle's sign-in page, served from loopback, on a
// display of its own for the same minutes: what the engine costs when the
// page has nothing to do, so the ratio is what the client's work and its
// page's live views add on top. By default the peer draws the way our client
// does, without accelerated compositing: as shipped, MiniBrowser composites
// with GL, which without a GPU is GL in software, and spends most of a
// processor animating the sign-in logo's glow, which says nothing about the
// client (ZEQ_WORK_PEER=minibrowser measures it as shipped anyway). It runs
// beside the client rather than after it so that the machine's load weighs on
// both alike and the run takes ten minutes, not twenty.
//
// Memory is given twice: PSS, which falls when any other program on the
// machine maps the same libraries (so its slope also follows the neighbours),
// and the footprint, each physical page counted once, which does not.
//
// Run it in a private network namespace (make bench does): it starts the
// reference service on the port the client was built for.
import { cpuSnapshot, cpuSpent, pageState, processTree, startSignedInClient } from './lib/client-run.mjs';
import { programMemory } from './lib/footprint.mjs';
import { programs, startProgram } from './lib/programs.mjs';
import { waitForSignInPage } from './lib/sign-in-paint.mjs';
import { columns, sampleTimes } from './lib/sampling.mjs';
import { mib, slope } from './lib/stats.mjs';
import { XScreen } from './lib/x-screen.mjs';
import { startStaticServer } from '../tests/ui/lib/static-server.mjs';
import { makeProfile, repoRoot, sleep, startDisplay } from '../tests/e2e/harness.mjs';

const minutes = Number(process.env.ZEQ_WORK_MINUTES || 10);
const intervalSeconds = Number(process.env.ZEQ_WORK_INTERVAL || 30);
// Sign-in, node registration and the first pull are not the steady state.
const settleSeconds = Number(process.env.ZEQ_WORK_SETTLE_SECONDS || 20);
const peerName = process.env.ZEQ_WORK_PEER || 'minibrowser-nogl';

async function startPeer() {
  const display = await startDisplay();
  const server = await startStaticServer(`${repoRoot}/ui`);
  const profile = await makeProfile();
  const program = startProgram(programs[peerName](), { display: display.display, profile, url: `${server.origin}/index.html` });
  const peer = {
    program,
    async stop() {
      await program.stop();
      await server.close();
      await profile.dispose();
      await display.stop();
    },
  };
  const screen = await XScreen.open(display.display);
  try {
    await waitForSignInPage(screen, { gone: program.exited });
    return peer;
  } catch (error) {
    await peer.stop();
    throw error;
  } finally {
    screen.close();
  }
}

const footprintText = (memory) => (memory.footprint === null ? '-' : mib(memory.footprint));
const perMinute = (seconds, windowSeconds) => seconds * 60 / windowSeconds;

function byProcess(spent, windowSeconds) {
  return Object.entries(spent.byName).filter(([, s]) => s > 0.005).sort((a, b) => b[1] - a[1])
    .map(([name, s]) => `${name} ${perMinute(s, windowSeconds).toFixed(2)}`).join(', ') || 'nothing measurable';
}

console.log(`working client: ${minutes} min, a sample every ${intervalSeconds} s after ${settleSeconds} s to settle`
  + ` (ZEQ_WORK_MINUTES, ZEQ_WORK_INTERVAL, ZEQ_WORK_SETTLE_SECONDS); peer: ${peerName} on the sign-in page (ZEQ_WORK_PEER)`);
const run = await startSignedInClient();
let peer;
const samples = [];
let ours;
let theirs;
try {
  peer = await startPeer();
  await sleep(settleSeconds * 1000);
  const peerPid = peer.program.pid;
  const oursFirst = cpuSnapshot(run.pid);
  const peerFirst = cpuSnapshot(peerPid);
  let oursLast = oursFirst;
  let peerLast = peerFirst;
  // The page keeps at most 100 completed and 100 failed tasks and 500 log
  // lines: until it holds that many, some growth is expected.
  const row = columns([6, 9, 10, 7, 7, 7, 10, 9, 10, 15, 9, 6, 9]);
  console.log(row(['min', 'ours PSS', 'footprint', 'web', 'net', 'host', 'CPU-s/min', 'peer PSS', 'footprint', 'peer CPU-s/min',
    'elements', 'logs', 'kept done']));
  for await (const { index, at } of sampleTimes(minutes, intervalSeconds)) {
    const memory = programMemory(processTree(run.pid).map((p) => p.pid));
    const peerMemory = programMemory(processTree(peerPid).map((p) => p.pid));
    const pssOf = (prefix) => memory.processes.filter((p) => p.name.startsWith(prefix)).reduce((sum, p) => sum + p.pss, 0);
    const oursNow = cpuSnapshot(run.pid);
    const peerNow = cpuSnapshot(peerPid);
    const cpu = (last, now) => (index ? perMinute(cpuSpent(last, now).total, intervalSeconds).toFixed(2) : '-');
    const page = await pageState(run.driver);
    console.log(row([
      at.toFixed(1), mib(memory.pss), footprintText(memory), mib(pssOf('WebKitWebProces')), mib(pssOf('WebKitNetworkPr')),
      mib(memory.processes[0]?.pss ?? 0), cpu(oursLast, oursNow), mib(peerMemory.pss), footprintText(peerMemory),
      cpu(peerLast, peerNow), page.elements ?? '-', page.logs ?? '-', page.completed ?? '-',
    ]) + (page.error ? `  page: ${page.error}` : ''));
    [oursLast, peerLast] = [oursNow, peerNow];
    samples.push({ at, pss: memory.pss, footprint: memory.footprint, peerPss: peerMemory.pss, peerFootprint: peerMemory.footprint });
  }
  // The last snapshots were taken with the last sample.
  const windowSeconds = samples.at(-1).at * 60;
  ours = { spent: cpuSpent(oursFirst, oursLast), windowSeconds };
  theirs = { spent: cpuSpent(peerFirst, peerLast), windowSeconds };
  const completed = await run.driver.execute('return document.getElementById("completed-tasks").textContent')
    .catch((error) => `unknown (${error.message})`);
  console.log(`tasks completed by the client meanwhile: ${completed}`);
} finally {
  await peer?.stop();
  await run.stop();
}

const last = samples.at(-1);
const tail = samples.filter((s) => s.at >= last.at / 2 - 1e-9);
const growth = (key) => (tail.every((s) => s[key] !== null) ? `${slope(tail.map((s) => ({ x: s.at, y: s[key] / 1024 }))).toFixed(2)}` : '-');
console.log(`slope over the last half (${tail.length} samples from minute ${tail[0].at.toFixed(1)}), MiB/min:`
  + ` ours PSS ${growth('pss')}, footprint ${growth('footprint')}; peer PSS ${growth('peerPss')}, footprint ${growth('peerFootprint')}`);
const oursPerMinute = perMinute(ours.spent.total, ours.windowSeconds);
const peerPerMinute = perMinute(theirs.spent.total, theirs.windowSeconds);
console.log(`CPU per idle minute, ours: ${oursPerMinute.toFixed(2)} s (${byProcess(ours.spent, ours.windowSeconds)})`);
console.log(`CPU per idle minute, peer: ${peerPerMinute.toFixed(2)} s (${byProcess(theirs.spent, theirs.windowSeconds)})`);
console.log(`ratio ours/peer: ${(oursPerMinute / Math.max(peerPerMinute, 0.01)).toFixed(2)}x`
  + ' (the peer does no work: the difference is what running tasks and the live views cost)');
