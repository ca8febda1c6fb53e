// The user's own program for the politeness benchmarks: `openssl speed`
// hashing on every processor, in a session of its own as a program started
// from a desktop or a terminal is, so that with autogroups on it has a
// scheduling group of its own. Its figure is a wall-clock rate (-elapsed):
// hashed bytes per second of real time, which falls when anything else takes
// the processor from it; a processor-time rate would not.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

import { sleep } from '../../tests/e2e/harness.mjs';
import { processTree } from './client-run.mjs';

function sessionOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[3]);
  } catch {
    return null;
  }
}

export function autogroupOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/autogroup`, 'utf8').trim();
  } catch {
    return null;
  }
}

// Runs the program for `seconds` on `processes` processes and resolves to
// { rate } (bytes per second, all processes together) and, read while it
// ran, where it was scheduled: { session, autogroup } of one of its
// processes and whether that session is other than the benchmark's own.
export async function runForeground({ processes, seconds }) {
  const child = spawn('setsid', ['openssl', 'speed', '-elapsed', '-mr', '-seconds', String(seconds),
    '-bytes', '16384', '-multi', String(processes), 'sha256'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

  let placement = null;
  const look = (async () => {
    await sleep(Math.min(1000, seconds * 250));
    const hasher = processTree(child.pid).find((p) => p.name === 'openssl' && p.pid !== child.pid) ||
      processTree(child.pid)[0];
    if (!hasher) return;
    const session = sessionOf(hasher.pid);
    placement = { session, ownSession: session !== null && session !== sessionOf(process.pid), autogroup: autogroupOf(hasher.pid) };
  })();

  const code = await exited;
  await look;
  // The parent sums its children's figures into the last "+F" line.
  const totals = [...output.matchAll(/^\+F:\d+:sha256:([\d.]+)$/gm)];
  if (code !== 0 || totals.length === 0) throw new Error(`openssl speed failed (${code}): ${output.slice(-400)}`);
  return { rate: Number(totals[totals.length - 1][1]), ...placement };
}
