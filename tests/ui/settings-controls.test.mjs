// How the settings form reads its controls when saving (integers, selects,
// fields, check boxes), its section buttons and its slider labels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { openSettings, openSection, storedSettings, storedText, setControl, saveWith, nthAlert } from './settings-helpers.mjs';

const rig = useRig();

function fieldValue(page, id) {
  return page.$eval(`#settings-tab [id="${id}"]`, (e) => (e.type === 'checkbox' ? e.checked : e.value));
}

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
