// The Debian package of the client: its control fields, the files it installs,
// the desktop entry and metainfo it carries, and that the program it installs
// starts on its own under Xvfb. The package is the one `make package` wrote;
// it is rebuilt with cpack only when missing or older than what it packs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import {
  buildDir, clientBinary, findWindow, imageStats, makeProfile, repoRoot, screenshot, startDisplay, waitFor,
} from './harness.mjs';

const execFileP = promisify(execFile);
const appId = 'com.qx.zeq-edge-dorvan';
const iconSizes = [16, 32, 128, 256];

// Runs a command to its end; a failing exit is a result here, not an exception.
async function run(command, args, options = {}) {
  try {
    const { stdout, stderr } = await execFileP(command, args, { maxBuffer: 64 << 20, ...options });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (error.code === 'ENOENT') throw new Error(`${command} is not installed (scripts/bootstrap installs it)`);
    return { code: error.code, stdout: error.stdout ?? '', stderr: error.stderr ?? '' };
  }
}

async function output(command, args, options) {
  const result = await run(command, args, options);
  assert.equal(result.code, 0, `${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

const noDpkgDeb = await run('dpkg-deb', ['--version']).then(() => false, () => true);
const skip = noDpkgDeb ? 'dpkg-deb is not installed: no Debian package to check' : false;

async function projectVersion() {
  const cache = await fs.readFile(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const found = cache.match(/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m);
  assert.ok(found, `no project version in ${buildDir}/CMakeCache.txt`);
  return found[1].trim();
}

async function newestChange(dir) {
  let newest = 0;
  for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    const time = entry.isDirectory() ? await newestChange(full) : (await fs.stat(full)).mtimeMs;
    newest = Math.max(newest, time);
  }
  return newest;
}

// The package `make package` built, or a fresh one when it is missing or
// older than the program, the packaging files or the CPack configuration.
async function packageFile() {
  const version = await projectVersion();
  const arch = (await output('dpkg', ['--print-architecture'])).trim();
  const deb = path.join(buildDir, `zeq-edge-dorvan_${version}_${arch}.deb`);
  const inputs = Math.max(
    (await fs.stat(clientBinary)).mtimeMs,
    (await fs.stat(path.join(buildDir, 'CPackConfig.cmake'))).mtimeMs,
    await newestChange(path.join(repoRoot, 'packaging')),
  );
  const built = await fs.stat(deb).then((s) => s.mtimeMs, () => 0);
  if (built < inputs) await output('cpack', [], { cwd: buildDir });
  return { deb, version, arch };
}

function controlFields(text) {
  const fields = {};
  let last;
  for (const line of text.split('\n')) {
    if (/^\s/.test(line) && last) fields[last] += `\n${line.trim()}`;
    else if (line.includes(':')) {
      last = line.slice(0, line.indexOf(':'));
      fields[last] = line.slice(line.indexOf(':') + 1).trim();
    }
  }
  return fields;
}

// "libc6 (>= 2.34), libgtk-3-0 (>= 3.21.4) | foo" -> [{name, constraint}] of every alternative.
function relations(field) {
  return field.split(',').flatMap((group) => group.split('|')).map((item) => {
    const m = item.trim().match(/^([a-z0-9.+-]+)(?::[a-z0-9]+)?\s*(?:\((.+)\))?$/);
    assert.ok(m, `unreadable relation "${item}"`);
    return { name: m[1], constraint: m[2] ?? '' };
  });
}

// A desktop entry's [Desktop Entry] keys.
function desktopKeys(text) {
  const keys = {};
  let inMain = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('[')) inMain = line.trim() === '[Desktop Entry]';
    else if (inMain && line.includes('=') && !line.startsWith('#')) {
      keys[line.slice(0, line.indexOf('=')).trim()] = line.slice(line.indexOf('=') + 1).trim();
    }
  }
  return keys;
}

async function pngSize(file) {
  const bytes = await fs.readFile(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is not a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

let pkg;
let root;
before(async () => {
  if (skip) return;
  pkg = await packageFile();
  root = await fs.mkdtemp(path.join(os.tmpdir(), 'zeq-package-'));
  await output('dpkg-deb', ['-x', pkg.deb, root]);
});
after(async () => {
  if (root) await fs.rm(root, { recursive: true, force: true });
});

const program = () => path.join(root, 'usr/bin/zeq-edge-dorvan');
const desktopFile = () => path.join(root, `usr/share/applications/${appId}.desktop`);
const metainfoFile = () => path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`);

test('the control fields name the package and depend on every library the program links', { skip }, async () => {
  const fields = controlFields(await output('dpkg-deb', ['-f', pkg.deb]));
  assert.equal(fields.Package, 'zeq-edge-dorvan');
  assert.equal(fields.Version, pkg.version);
  assert.equal(fields.Architecture, pkg.arch);
  assert.equal(fields.Section, 'net');
  assert.ok(fields.Maintainer, 'no Maintainer');
  assert.ok(fields.Depends, 'Depends is empty: dpkg-shlibdeps did not run');

  const depends = relations(fields.Depends);
  const names = new Set(depends.map((d) => d.name));
  const webkit = depends.find((d) => d.name === 'libwebkit2gtk-4.1-0');
  assert.ok(webkit, `Depends does not name libwebkit2gtk-4.1-0: ${fields.Depends}`);
  // dpkg-shlibdeps writes the lowest version that has the symbols used; a hand-written list rarely does.
  assert.match(webkit.constraint, /^>= \S+$/);
  const dev = [...names].filter((n) => n.endsWith('-dev'));
  assert.deepEqual(dev, [], 'a development package in Depends');

  // Each library the program names (DT_NEEDED) must come from a package in Depends.
  const dynamic = await output('readelf', ['-d', program()]);
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+?)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libwebkit2gtk-4.1.so.0'), `the program does not link WebKitGTK: ${needed}`);
  const resolved = await output('ldd', [program()]);
  const libDir = path.dirname(resolved.match(/libwebkit2gtk-4\.1\.so\.0 => (\S+)/)[1]);
  const owners = await output('dpkg-query', ['--search', ...needed.map((soname) => `*/${soname}`)]);
  for (const soname of needed) {
    const owning = owners.split('\n')
      .filter((line) => line.endsWith(`/${soname}`) && path.basename(path.dirname(line.split(': ')[1])) === path.basename(libDir))
      .flatMap((line) => line.split(': ')[0].split(', ').map((p) => p.split(':')[0]));
    assert.ok(owning.length > 0, `no installed package holds ${soname}`);
    assert.ok(owning.some((p) => names.has(p)), `${soname} comes from ${owning} but Depends is ${fields.Depends}`);
  }
});

test('it installs the stripped program, its desktop entry, icons and metainfo, and nothing else', { skip }, async () => {
  const listing = (await output('dpkg-deb', ['-c', pkg.deb])).trim().split('\n').map((line) => {
    const [mode, owner, , , , ...rest] = line.split(/\s+/);
    return { mode, owner, path: rest.join(' ').replace(/^\.\//, '/') };
  });
  const files = listing.filter((e) => e.mode.startsWith('-')).map((e) => e.path).sort();
  assert.deepEqual(files, [
    '/usr/bin/zeq-edge-dorvan',
    `/usr/share/applications/${appId}.desktop`,
    ...iconSizes.map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${appId}.png`),
    `/usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
    `/usr/share/metainfo/${appId}.metainfo.xml`,
  ].sort());
  assert.deepEqual(listing.filter((e) => e.owner !== 'root/root').map((e) => e.path), [], 'entries not owned by root');
  assert.equal(listing.find((e) => e.path === '/usr/bin/zeq-edge-dorvan').mode, '-rwxr-xr-x');

  const sections = await output('readelf', ['-S', '-W', program()]);
  for (const section of ['.symtab', '.debug_info']) {
    assert.ok(!sections.includes(` ${section} `), `the packaged program still has ${section}: it was not stripped`);
  }

  for (const size of iconSizes) {
    const icon = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`);
    assert.deepEqual(await pngSize(icon), [size, size], `${icon} is in the wrong size folder`);
  }
  const svg = await fs.readFile(path.join(root, `usr/share/icons/hicolor/scalable/apps/${appId}.svg`), 'utf8');
  assert.match(svg, /^<svg\b/);
});

test('the desktop entry and the metainfo validate and point at what the package installs', { skip }, async () => {
  const entryCheck = await run('desktop-file-validate', [desktopFile()]);
  assert.equal(entryCheck.code, 0, entryCheck.stdout + entryCheck.stderr);
  assert.equal((entryCheck.stdout + entryCheck.stderr).trim(), '', 'desktop-file-validate has remarks');

  const metaCheck = await run('appstreamcli', ['validate', '--no-net', '--explain', metainfoFile()]);
  assert.equal(metaCheck.code, 0, metaCheck.stdout + metaCheck.stderr);
  // The tree check also looks for the desktop entry the launchable names.
  const treeCheck = await run('appstreamcli', ['validate-tree', '--no-net', root]);
  assert.equal(treeCheck.code, 0, treeCheck.stdout + treeCheck.stderr);

  const entry = desktopKeys(await fs.readFile(desktopFile(), 'utf8'));
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'ZEQ边缘算力');
  assert.equal(entry.Exec.split(' ')[0], 'zeq-edge-dorvan');
  await fs.access(path.join(root, 'usr/bin', entry.Exec.split(' ')[0]), fs.constants.X_OK);
  assert.equal(entry.Icon, appId);

  const meta = await fs.readFile(metainfoFile(), 'utf8');
  const one = (pattern) => {
    const found = meta.match(pattern);
    assert.ok(found, `metainfo lacks ${pattern}`);
    return found[1];
  };
  assert.equal(one(/<id>([^<]+)<\/id>/), appId);
  assert.equal(one(/<name>([^<]+)<\/name>/), entry.Name);
  assert.equal(one(/<launchable type="desktop-id">([^<]+)<\/launchable>/), path.basename(desktopFile()));
  assert.equal(one(/<release version="([^"]+)"/), pkg.version);
  assert.match(one(/<release [^>]*date="([^"]+)"/), /^\d{4}-\d{2}-\d{2}$/);
});

test('the installed program starts on its own, opens its window and paints the sign-in page', { skip }, async () => {
  const entry = desktopKeys(await fs.readFile(desktopFile(), 'utf8'));
  const screen = await startDisplay();
  const profile = await makeProfile();
  const env = { ...process.env, ...profile.env, DISPLAY: screen.display, NO_AT_BRIDGE: '1', GTK_A11Y: 'none' };
  delete env.WAYLAND_DISPLAY;
  // Started from a folder outside the repository and the build: everything it serves is inside the program file.
  const child = spawn(program(), [], { cwd: profile.root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let printed = '';
  child.stdout.on('data', (d) => { printed += d; });
  child.stderr.on('data', (d) => { printed += d; });
  try {
    const id = await findWindow(screen.display, child.pid).catch((error) => {
      throw new Error(`${error.message}; the program printed:\n${printed}`);
    });
    // The desktop matches the window to its entry through WM_CLASS.
    const wmClass = await output('xprop', ['-id', id, 'WM_CLASS'], { env: { ...process.env, DISPLAY: screen.display } });
    assert.ok(wmClass.includes(`"${entry.StartupWMClass}"`), `WM_CLASS ${wmClass.trim()} does not match StartupWMClass=${entry.StartupWMClass}`);

    // An unpainted window, or a page the program could not serve, is one flat colour.
    const file = path.join(profile.root, 'window.png');
    const shot = await waitFor(async () => {
      await screenshot(screen.display, id, file);
      const stats = await imageStats(file, { px: 5, py: 5 });
      return stats.spread > 0.05 && stats;
    }, { timeout: 30000, interval: 200, what: 'the installed program to paint its page' });
    // The sign-in page's brand gradient, not an error page, fills the corner.
    const [r, g, b] = shot.colour.match(/\d+(\.\d+)?/g).map(Number);
    assert.ok(b > r && b > g && b > 150, `top-left corner is not the brand gradient: ${shot.colour}`);
    await fs.access(profile.dataDir);
    assert.equal(child.exitCode, null, `the program ended: ${printed}`);
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    await profile.dispose();
    await screen.stop();
  }
});
