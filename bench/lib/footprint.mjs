// Memory of a whole program: every process it started, however it started
// them, and two ways of adding their memory up.
//
// - PSS: each process's proportional set size (a page shared by n processes
//   counts 1/n in each), summed. Pages the program shares with processes
//   outside it (the X server, other programs' libraries) count only in part.
// - Footprint: each physical page any process of the program maps, counted
//   once, from the page frame numbers in /proc/PID/pagemap. Only a process
//   with CAP_SYS_ADMIN sees frame numbers; to others the kernel shows zeros,
//   and then there is no footprint to give.
import { closeSync, openSync, readdirSync, readFileSync, readSync } from 'node:fs';

import { processTree } from './client-run.mjs';

const PAGE_BYTES = 4096;
const KiB_PER_PAGE = PAGE_BYTES / 1024;
const PRESENT = 1n << 63n;
const PFN_MASK = (1n << 55n) - 1n;

function sessionOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // Fields after the command name: state ppid pgrp session ...
    return Number(text.slice(text.lastIndexOf(')') + 2).split(' ')[3]);
  } catch {
    return -1;
  }
}

// The processes of a program started as the leader of a session of its own
// (spawn with detached: true): its descendants, and whatever joined its
// session but left the tree (a helper forked twice belongs to init).
export function programProcesses(leaderPid) {
  const pids = new Set(processTree(leaderPid).map((p) => p.pid));
  for (const entry of readdirSync('/proc')) {
    if (/^\d+$/.test(entry) && sessionOf(Number(entry)) === leaderPid) pids.add(Number(entry));
  }
  return [...pids];
}

export function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

export function pssKiB(pid) {
  try {
    const match = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;  // the process ended meanwhile
  }
}

// Mappings with resident pages, from smaps: a web engine reserves tens of
// gigabytes of address space it never touches, and reading the page map of
// all of it would take seconds.
function residentRanges(pid) {
  const ranges = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const range = line.match(/^([0-9a-f]+)-([0-9a-f]+) /);
    if (range) {
      current = { start: BigInt(`0x${range[1]}`), end: BigInt(`0x${range[2]}`) };
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss && current && Number(rss[1]) > 0) ranges.push(current);
  }
  return ranges;
}

// Adds the frame numbers of the process's resident pages to `frames`; gives
// how many present pages showed frame number 0 (all of them when the frame
// numbers are hidden from us).
function collectFrames(pid, frames) {
  let hidden = 0;
  let fd;
  try {
    const ranges = residentRanges(pid);
    fd = openSync(`/proc/${pid}/pagemap`, 'r');
    const buffer = Buffer.alloc(8 * 4096);
    for (const { start, end } of ranges) {
      for (let page = start / BigInt(PAGE_BYTES); page < end / BigInt(PAGE_BYTES);) {
        const count = Math.min(4096, Number(end / BigInt(PAGE_BYTES) - page));
        const read = readSync(fd, buffer, 0, count * 8, page * 8n);
        for (let i = 0; i + 8 <= read; i += 8) {
          const entry = buffer.readBigUInt64LE(i);
          if (!(entry & PRESENT)) continue;
          const frame = entry & PFN_MASK;
          if (frame === 0n) hidden++;
          else frames.add(Number(frame));
        }
        page += BigInt(count);
      }
    }
  } catch {
    // the process ended meanwhile
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
  return hidden;
}

// PSS and footprint (KiB) of the given processes, and each process's PSS.
// `footprint` is null when frame numbers could not be read.
export function programMemory(pids) {
  const processes = pids.map((pid) => ({ pid, name: processName(pid), pss: pssKiB(pid) }));
  const frames = new Set();
  let hidden = 0;
  for (const pid of pids) hidden += collectFrames(pid, frames);
  return {
    pss: processes.reduce((sum, p) => sum + p.pss, 0),
    footprint: frames.size === 0 && hidden > 0 ? null : frames.size * KiB_PER_PAGE,
    processes,
  };
}
