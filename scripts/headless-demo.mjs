// `make run` without a display: the client under Xvfb, signed in with the demo
// account through its own page, printing the node's progress until stopped.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import { Driver, findWindow, screenshot, sleep, startDisplay } from '../tests/e2e/harness.mjs';

const runDir = path.resolve(process.env.ZEQ_RUN_DIR || 'build/run');
const email = process.env.ZEQ_DEMO_EMAIL;
const password = process.env.ZEQ_DEMO_PASSWORD;
const shotFile = path.join(runDir, 'screenshot.png');

// A profile of its own that survives runs, so a second `make run` restores the session.
const profileRoot = path.join(runDir, 'profile');
const profile = {
  root: profileRoot,
  env: {
    XDG_DATA_HOME: path.join(profileRoot, 'data'),
    XDG_CACHE_HOME: path.join(profileRoot, 'cache'),
    XDG_CONFIG_HOME: path.join(profileRoot, 'config'),
  },
};

const clock = () => new Date().toLocaleTimeString('en-GB');

// The service pays only for output it can check. Its own record shows how
// many of the finished tasks it paid, and for which workload types.
async function serviceRecord(state) {
  if (!state.serviceUrl || !state.token) return '';
  try {
    const response = await fetch(`${state.serviceUrl}/compute/tasks/history`, {
      headers: { Authorization: `Bearer ${state.token}` },
      signal: AbortSignal.timeout(3000),
    });
    const body = await response.json();
    if (!body.success || !Array.isArray(body.data)) return '';
    const paid = body.data.filter((item) => item.earnings > 0);
    const byType = new Map();
    for (const item of paid) {
      const sum = byType.get(item.type) ?? { count: 0, earnings: 0 };
      byType.set(item.type, { count: sum.count + 1, earnings: sum.earnings + item.earnings });
    }
    const types = [...byType].map(([type, { count, earnings }]) => `${type} ×${count} ${earnings.toFixed(4)} ZEQ`);
    return ` · service recorded ${body.data.length}, paid ${paid.length}`
      + (types.length ? ` (${types.join(', ')})` : '');
  } catch {
    return '';
  }
}

async function progressLine(windowId) {
  const state = await driver.execute(`const text = (id) => document.getElementById(id)?.textContent?.trim() ?? '';
    return { completed: text('completed-tasks'), reward: text('total-earnings'), badge: text('status-badge'),
             error: text('error-message'), nodeId: localStorage.getItem('nodeId'),
             token: localStorage.getItem('token'), serviceUrl: window.ZEQ_CONFIG?.serviceUrl ?? null }`);
  await screenshot(screen.display, windowId, shotFile);
  return `[${clock()}] ${state.badge || '-'} · node ${state.nodeId ?? '-'} · tasks completed ${state.completed}`
    + `${await serviceRecord(state)} · reward ${state.reward} ZEQ`
    + `${state.error ? ` · sign-in error: ${state.error}` : ''}`;
}

const screen = await startDisplay();
let driver;
let stopping = false;
async function stop(code) {
  if (stopping) return;
  stopping = true;
  await driver?.stop().catch(() => {});
  await screen.stop();
  process.exit(code);
}
process.on('SIGINT', () => stop(0));
process.on('SIGTERM', () => stop(0));

try {
  await mkdir(profileRoot, { recursive: true });
  driver = await Driver.start(screen.display, profile);
  console.log(`Client running on Xvfb display ${screen.display}.`);
  await sleep(1500);  // a stored session is restored on load

  const onSignIn = await driver.execute(
    'const page = document.getElementById("login-page"); return !!page && getComputedStyle(page).display !== "none"');
  if (onSignIn && email && password) {
    console.log(`Signing in as ${email} through the sign-in page.`);
    await driver.type('#email', email);
    await driver.type('#password', password);
    await driver.click('#login-btn');
  } else if (!onSignIn) {
    console.log('The stored session was restored.');
  }

  const windowId = await findWindow(screen.display, await driver.clientPid());
  console.log(`Progress every 5 s; a screenshot is kept at ${shotFile}. Stop with Ctrl-C.`);
  console.log('Each pulled task runs its real workload; the service checks the output and pays by the'
    + ' measured run time.');
  for (;;) {
    await sleep(5000);
    try {
      console.log(await progressLine(windowId));
    } catch (error) {
      // An alert of the page (a failed sign-in, say) is dismissed by the driver; keep going.
      console.log(`[${clock()}] ${error.message}`);
    }
  }
} catch (error) {
  console.error(`The headless run failed: ${error.message}`);
  await stop(1);
}
