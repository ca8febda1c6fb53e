// The configuration export, and the log view's level filter, which shares an
// id with the form's log-level select and is never touched by loading or saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { useRig } from './harness.mjs';
import { logLines } from './core-helpers.mjs';
import { defaultSettings, openSettings, storedSettings, storedText, clickLabel, setControl, saveWith } from './settings-helpers.mjs';

const rig = useRig();

function fieldValue(page, id) {
  return page.$eval(`#settings-tab [id="${id}"]`, (e) => (e.type === 'checkbox' ? e.checked : e.value));
}

test('the configuration export holds exactly the 43 settings of the form, in table order, indented by two spaces', async (t) => {
  const { page, service } = await openSettings(rig, t);
  // What the form shows counts, saved or not.
  await setControl(page, 'max-concurrent', '7');
  const now = await page.evaluate(() => Date.now());
  const [download] = await Promise.all([page.waitForEvent('download'), clickLabel(page, '📤 导出配置')]);
  assert.equal(download.suggestedFilename(), `zeq-config-${now}.json`);
  const text = await fs.readFile(await download.path(), 'utf8');
  const exported = JSON.parse(text);
  const expected = { ...defaultSettings(service.url), maxConcurrent: 7 };
  assert.deepEqual(Object.keys(exported), Object.keys(expected));
  assert.deepEqual(exported, expected);
  assert.equal(text, JSON.stringify(expected, null, 2));
  assert.deepEqual((await logLines(page)).at(-1), ['success', '📤 配置已导出']);
  assert.equal(await storedText(page), null, 'exporting stores nothing');
});

test('the log view\'s level filter is untouched by loading and saving; the form uses its own log-level select', async (t) => {
  const { page } = await openSettings(rig, t, { settings: { logLevel: 'warn' } });
  const filter = () => page.$eval('#logs-tab #log-level', (s) => [s.value, [...s.options].map((o) => o.value)]);
  const options = ['ALL', 'INFO', 'SUCCESS', 'WARN', 'ERROR', 'DEBUG'];
  assert.deepEqual(await filter(), ['ALL', options]);
  assert.equal(await fieldValue(page, 'log-level'), 'warn');

  await page.evaluate(() => switchTab('logs'));
  await page.selectOption('#logs-tab #log-level', 'ERROR');
  await page.evaluate(() => switchTab('settings'));
  await saveWith(page, { 'log-level': 'debug' });
  assert.deepEqual(await filter(), ['ERROR', options]);
  assert.equal((await storedSettings(page)).logLevel, 'debug');
  await page.evaluate(() => loadSettings());
  assert.deepEqual(await filter(), ['ERROR', options]);
});
