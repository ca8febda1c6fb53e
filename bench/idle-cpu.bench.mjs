// Idle cost of the client: processor seconds per minute spent by its whole
// process tree (the program, its web and network processes) while it sits
// signed in on the dashboard under Xvfb, against the reference service. The
// peer is the same client, in the same session, with every animation and
// transition of the page switched off. The two are measured in turns, in the
// order ours, peer, peer, ours, ... so that a drift in the machine's load or
// in the page's own work (the tasks it runs) weighs on both alike.
//
// Run it in a private network namespace (make bench does): it starts the
// reference service on the port the client was built for.
import { cpuSnapshot, cpuSpent, startSignedInClient } from './lib/client-run.mjs';
import { sleep } from '../tests/e2e/harness.mjs';

const windowSeconds = Number(process.env.ZEQ_IDLE_SECONDS || 20);
const rounds = Number(process.env.ZEQ_IDLE_ROUNDS || 2);
// Sign-in, registration and the first pull are not idle.
const settleSeconds = 20;

const NO_ANIMATION = '*,*::before,*::after{animation:none!important;transition:none!important}';

async function setAnimations(driver, on) {
  await driver.execute(`const id = 'bench-no-animation';
    document.getElementById(id)?.remove();
    if (!arguments[0]) {
      const style = document.createElement('style');
      style.id = id;
      style.textContent = arguments[1];
      document.head.appendChild(style);
    }
    return true`, on, NO_ANIMATION);
}

async function measure(pid) {
  const before = cpuSnapshot(pid);
  await sleep(windowSeconds * 1000);
  return cpuSpent(before, cpuSnapshot(pid));
}

const perMinute = (seconds) => seconds * 60 / windowSeconds;

function describe(spent) {
  const parts = Object.entries(spent.byName).filter(([, s]) => s > 0.005)
    .map(([name, s]) => `${name} ${perMinute(s).toFixed(2)}`);
  return `${perMinute(spent.total).toFixed(2)} CPU-s/min (${parts.join(', ') || 'nothing measurable'})`;
}

console.log(`idle windows of ${windowSeconds} s, ${rounds} of each kind, scaled to one minute`
  + ' (ZEQ_IDLE_SECONDS=60 measures whole minutes, ZEQ_IDLE_ROUNDS sets the count)');
const run = await startSignedInClient();
try {
  await sleep(settleSeconds * 1000);
  let ours = 0;
  let peer = 0;
  for (let round = 1; round <= rounds; round++) {
    for (const animated of round % 2 ? [true, false] : [false, true]) {
      await setAnimations(run.driver, animated);
      const spent = await measure(run.pid);
      console.log(`  round ${round} ${animated ? 'client as shipped:  ' : 'animations disabled:'} ${describe(spent)}`);
      if (animated) ours += spent.total;
      else peer += spent.total;
    }
  }
  await setAnimations(run.driver, true);
  const oursPerMinute = perMinute(ours / rounds);
  const peerPerMinute = perMinute(peer / rounds);
  const completed = await run.driver.execute('return document.getElementById("completed-tasks").textContent');
  console.log(`idle cost, signed in on the dashboard: ${oursPerMinute.toFixed(2)} CPU-s/min`
    + ` (goal: at most 3); peer with animations disabled: ${peerPerMinute.toFixed(2)} CPU-s/min;`
    + ` ratio ${(oursPerMinute / Math.max(peerPerMinute, 0.01)).toFixed(2)}x (goal: at most 1.5x);`
    + ` tasks completed meanwhile: ${completed}`);
} finally {
  await run.stop();
}
