// The settings form on load: the defaults of a first start, a stored object
// shown as stored, and stored settings that cannot be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { defaultSettings, openSettings, storedSettings, storedText, clickLabel } from './settings-helpers.mjs';

const rig = useRig();

function formSettings(page) {
  return page.evaluate(() => collectAllSettings());
}

function selectedText(page, id) {
  return page.$eval(`#settings-tab [id="${id}"]`, (s) => s.selectedOptions[0]?.textContent ?? null);
}

function fieldValue(page, id) {
  return page.$eval(`#settings-tab [id="${id}"]`, (e) => (e.type === 'checkbox' ? e.checked : e.value));
}

test('first start: the defaults are shown, task priority turns from "高收益优先" to "平衡模式" at 500 ms, and nothing is stored', async (t) => {
  const { page, service } = await openSettings(rig, t, { load: false });
  const marks = () => Promise.all(['task-priority', 'session-timeout', 'log-level'].map((id) => selectedText(page, id)));
  assert.deepEqual(await marks(), ['高收益优先', '30分钟', '错误']);
  await page.clock.runFor(499);
  assert.equal(await selectedText(page, 'task-priority'), '高收益优先');
  await page.clock.runFor(1);
  assert.deepEqual(await marks(), ['平衡模式', '4小时', '信息']);
  assert.deepEqual(await formSettings(page), defaultSettings(service.url));
  assert.equal(await storedText(page), null);
});

test('a stored object is shown in the form, slider labels included; the server address always shows the build\'s', async (t) => {
  const settings = {
    ...defaultSettings('http://elsewhere.example/api/v1'),
    cpuLimit: 55, gpuMemory: 7, taskPriority: 'fast', notifyError: true, autoStart: false, maxRetry: null, walletAddress: 'TAddr',
  };
  const { page, service } = await openSettings(rig, t, { settings });
  const shown = await page.evaluate(() => ({
    cpu: [document.getElementById('cpu-limit').value, document.getElementById('cpu-limit-value').textContent],
    gpu: [document.getElementById('gpu-memory').value, document.getElementById('gpu-memory-value').textContent],
    memory: document.getElementById('memory-limit-value').textContent,
  }));
  assert.deepEqual(shown, { cpu: ['55', '55'], gpu: ['7', '7'], memory: '4' });
  assert.deepEqual(
    await Promise.all(['task-priority', 'notify-error', 'auto-start', 'max-retry', 'wallet-address', 'api-url'].map((id) => fieldValue(page, id))),
    ['fast', true, false, '', 'TAddr', service.url],
  );
  assert.equal(await page.$eval('#api-url', (e) => e.readOnly), true);
});

test('stored settings that cannot be read load the defaults with a WARN line, so a save stores defaults and not the markup\'s marks', async (t) => {
  const { page, service } = await openSettings(rig, t, { settings: '{"language": "en-US",' });
  for (const text of ['{"language": "en-US",', '[1, 2]', '"zh-CN"']) {
    // The start-up's load, then the same load again for the other texts.
    if (text !== '{"language": "en-US",') {
      await page.evaluate((stored) => {
        localStorage.setItem('appSettings', stored);
        document.getElementById('task-priority').value = 'high';
        logs.length = 0;
        loadSettings();
      }, text);
    }
    assert.equal(await selectedText(page, 'task-priority'), '平衡模式', text);
    assert.ok((await logLines(page)).some(([level, message]) => level === 'WARN' && message === '已保存的设置无法读取，已载入默认设置'), text);
  }
  await clickLabel(page, '💾 保存所有设置');
  assert.deepEqual(await storedSettings(page), defaultSettings(service.url));
});

test('a stored select value outside its choices counts as not saved: the form shows the default, a save stores it, and the log keeps what it keeps unsaved', async (t) => {
  const cases = [
    // [key, control id, stored value, default]
    ['logLevel', 'log-level', 'verbose', 'info'],
    ['sessionTimeout', 'session-timeout', '15', '240'],
    ['reconnectStrategy', 'reconnect-strategy', 'AUTO', 'auto'],
    ['language', 'language', 'fr-FR', 'zh-CN'],
    ['cpuCores', 'cpu-cores', '3', 'auto'],
    ['taskPriority', 'task-priority', 'toString', 'balanced'],
    ['withdrawMethod', 'withdraw-method', null, 'alipay'],
  ];
  const settings = { ...defaultSettings('http://elsewhere.example/api/v1'), themeColor: 'blue', maxRetry: 9 };
  for (const [key, , bad] of cases) settings[key] = bad;
  const { page, service } = await openSettings(rig, t, { settings });

  const shown = await Promise.all(cases.map(([, id]) => fieldValue(page, id)));
  assert.deepEqual(shown, cases.map(([, , , fallback]) => fallback));
  // What is valid in the same object is still shown as stored.
  assert.deepEqual([await fieldValue(page, 'theme-color'), await fieldValue(page, 'max-retry')], ['blue', '9']);
  const warned = (await logLines(page)).filter(([level]) => level === 'WARN').map(([, m]) => m);
  assert.deepEqual(warned.sort(), cases.map(([key]) => `已保存的设置项 ${key} 的值无效，已使用默认值`).sort());

  // The log keeps every level, as with no log level saved.
  const batch = ['ERROR', 'WARN', 'INFO', 'success', 'DEBUG'];
  await page.evaluate((levels) => {
    logs.length = 0;
    levels.forEach((level) => addLog(level, `a ${level} entry`));
  }, batch);
  assert.deepEqual((await logLines(page)).map(([level]) => level), batch);

  await clickLabel(page, '💾 保存所有设置');
  assert.deepEqual(await storedSettings(page), { ...defaultSettings(service.url), themeColor: 'blue', maxRetry: 9 });
});
