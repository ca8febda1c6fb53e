// The settings form: what it shows on a first start and from a stored
// object (readable or not), how it reads its controls when saving, and its
// section buttons and slider labels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import {
  defaultSettings, openSettings, openSection, storedSettings, storedText, clickLabel, setControl, saveWith, nthAlert,
} from './settings-helpers.mjs';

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

test('saving reads integers as their integer part (empty is null, bounds are not enforced) and keeps selects and fields as text', async (t) => {
  const session = await openSettings(rig, t);
  const { page } = session;
  const cases = [
    // control, what the user enters, key, what is stored
    ['max-concurrent', '12.7', 'maxConcurrent', 12],
    ['task-interval', '500', 'taskInterval', 500],
    ['withdraw-threshold', '', 'withdrawThreshold', null],
    ['cpu-cores', '4', 'cpuCores', '4'],
    ['session-timeout', '1440', 'sessionTimeout', '1440'],
    ['task-priority', 'fast', 'taskPriority', 'fast'],
    ['node-desc', '第一行\n<b>第二行</b>', 'nodeDesc', '第一行\n<b>第二行</b>'],
    ['notify-error', true, 'notifyError', true],
    ['auto-pull', false, 'autoPull', false],
  ];
  await saveWith(page, Object.fromEntries(cases.map(([id, value]) => [id, value])));
  const stored = await storedSettings(page);
  for (const [id, , key, value] of cases) assert.deepStrictEqual(stored[key], value, `${id} → ${key}`);
  assert.equal(Object.keys(stored).length, 43);
  assert.equal(await nthAlert(session, 1), '✅ 设置保存成功！\n\n部分设置需要重启应用后生效。');
  assert.deepEqual((await logLines(page)).at(-1), ['success', '✅ 所有设置已保存']);

  // The emptied field shows empty on the next load, not 0 or "null".
  await setControl(page, 'withdraw-threshold', '70');
  await page.evaluate(() => loadSettings());
  assert.equal(await fieldValue(page, 'withdraw-threshold'), '');
  assert.equal(await fieldValue(page, 'max-concurrent'), '12');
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

test('the section buttons show one section at a time; a moving slider shows its value', async (t) => {
  const { page } = await openSettings(rig, t);
  const state = () => page.evaluate(() => ({
    buttons: [...document.querySelectorAll('.settings-tab-btn.active')].map((b) => b.dataset.tab),
    sections: [...document.querySelectorAll('.settings-section')].filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.id),
  }));
  assert.deepEqual(await state(), { buttons: ['basic'], sections: ['basic-settings'] });
  for (const name of ['performance', 'earnings', 'node', 'security', 'advanced', 'basic']) {
    await openSection(page, name);
    assert.deepEqual(await state(), { buttons: [name], sections: [`${name}-settings`] });
  }
  await openSection(page, 'performance');
  await page.$eval('#memory-limit', (e) => { e.value = '11'; e.dispatchEvent(new Event('input')); });
  assert.equal(await page.textContent('#memory-limit-value'), '11');
  assert.equal(await storedText(page), null, 'moving a control stores nothing');
});
