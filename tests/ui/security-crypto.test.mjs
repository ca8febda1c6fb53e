// Encryption and digests, access control, and the security script's start-up lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { useRig } from './harness.mjs';
import { openPaused, logLines, untilConsole } from './core-helpers.mjs';

const rig = useRig();

test('roles decide permissions, grants do not, and the allow-list admits everyone until it has an entry', async (t) => {
  const { page } = await openPaused(rig, t);
  const got = await page.evaluate(() => {
    const ask = (user) => ['read', 'execute', 'write', 'delete'].map((p) => accessControl.hasPermission(user, p));
    const plain = { id: 'u1' };
    const rows = {
      plain: ask(plain), admin: ask({ id: 'a', role: 'admin' }), user: ask({ id: 'b', role: 'user' }),
      guest: ask({ id: 'g', role: 'guest' }), unknown: ask({ id: 'x', role: 'root' }),
    };
    accessControl.grantPermission(plain, 'write');
    rows.granted = ask(plain);
    accessControl.revokePermission(plain, 'write');
    rows.allowAllEmpty = accessControl.checkIPWhitelist('192.168.1.9');
    accessControl.addToWhitelist('127.0.0.1');
    accessControl.addToWhitelist('127.0.0.1');
    rows.listed = [accessControl.checkIPWhitelist('127.0.0.1'), accessControl.checkIPWhitelist('192.168.1.9')];
    rows.stored = localStorage.getItem('ip_whitelist');
    return rows;
  });
  assert.deepEqual(got, {
    plain: [true, true, false, false],
    admin: [true, true, true, true],
    user: [true, true, false, false],
    guest: [true, false, false, false],
    unknown: [false, false, false, false],
    granted: [true, true, false, false],
    allowAllEmpty: true,
    listed: [true, false],
    stored: '["127.0.0.1"]',
  });
  assert.deepEqual((await logLines(page)).slice(-3), [
    ['info', '🔐 已授予用户 u1 权限: write'],
    ['info', '🔐 已撤销用户 u1 权限: write'],
    ['success', '✅ IP 127.0.0.1 已添加到白名单'],
  ]);
});

test('AES-GCM round trip of a value with non-ASCII text; a changed tag, cipher byte or key fails', async (t) => {
  const { page } = await openPaused(rig, t);
  const value = { task: '图像处理 ✓', n: [1, 2.5, null], nested: { ok: true } };
  const got = await page.evaluate(async (v) => {
    const key = await encryptionService.generateKey();
    const payload = await encryptionService.encrypt(v, key);
    const back = await encryptionService.decrypt(payload.encrypted, payload.iv, key);
    const again = await encryptionService.encrypt(v, key);
    const attempt = async (bytes, iv, k) => {
      try { await encryptionService.decrypt(bytes, iv, k); return 'decrypted'; } catch (error) { return error.name; }
    };
    const lastTagByte = payload.encrypted.slice();
    lastTagByte[lastTagByte.length - 1] ^= 1;
    const firstCipherByte = payload.encrypted.slice();
    firstCipherByte[0] ^= 0x80;
    return {
      back,
      length: payload.encrypted.length,
      plainLength: new TextEncoder().encode(JSON.stringify(v)).length,
      iv: payload.iv.length,
      bytesOk: payload.encrypted.every((b) => Number.isInteger(b) && b >= 0 && b <= 255),
      freshIv: JSON.stringify(again.iv) !== JSON.stringify(payload.iv),
      extractable: key.extractable,
      tag: await attempt(lastTagByte, payload.iv, key),
      cipher: await attempt(firstCipherByte, payload.iv, key),
      wrongKey: await attempt(payload.encrypted, payload.iv, await encryptionService.generateKey()),
    };
  }, value);
  assert.deepEqual(got.back, value);
  assert.equal(got.length, got.plainLength + 16, 'cipher text followed by a 16-byte tag');
  assert.equal(got.iv, 12);
  assert.ok(got.bytesOk);
  assert.ok(got.freshIv);
  assert.equal(got.extractable, true);
  assert.deepEqual([got.tag, got.cipher, got.wrongKey], ['OperationError', 'OperationError', 'OperationError']);
});

test('hash gives SHA-256 of the UTF-8 text as lower-case hex', async (t) => {
  const { page } = await openPaused(rig, t);
  const texts = ['', 'abc', '边缘算力 ZEQ ✓ 😀'];
  const got = await page.evaluate((list) => Promise.all(list.map((s) => encryptionService.hash(s))), texts);
  assert.deepEqual(got, [
    'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    createHash('sha256').update(texts[2], 'utf8').digest('hex'),
  ]);
});

test('start-up writes the five console lines and the first line of the activity log', async (t) => {
  const session = await openPaused(rig, t);
  await untilConsole(session, '• 安全审计: ✅');
  const texts = session.consoleMessages.map((m) => m.text);
  const start = texts.indexOf('🔐 安全服务已初始化');
  assert.deepEqual(texts.slice(start, start + 5),
    ['🔐 安全服务已初始化', '• 沙盒隔离: ✅', '• 数据加密: ✅', '• 访问控制: ✅', '• 安全审计: ✅']);
  assert.deepEqual((await logLines(session.page))[0], ['success', '🔐 安全服务已启动']);
});
