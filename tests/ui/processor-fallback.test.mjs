// The processor count a registration carries: the host's when it answers,
// else the web view's figure or 4.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { TWO_PROCESSORS, signInAndRegister, registeredCores } from './host-machine.mjs';

const rig = useRig();

test('the registration carries the host\'s count; a host that cannot give one leaves the web view\'s figure or 4', async (t) => {
  const cases = [
    { what: 'a host with two processors', hardwareConcurrency: undefined, host: { answer: TWO_PROCESSORS }, cores: 2 },
    { what: 'the command fails', hardwareConcurrency: undefined, host: { fail: '主机忙' }, cores: 4 },
    { what: 'a count that is no number', hardwareConcurrency: 6, host: { answer: { ...TWO_PROCESSORS, cpu_cores: '2' } }, cores: 6 },
    { what: 'an answer of null', hardwareConcurrency: undefined, host: { answer: null }, cores: 4 },
  ];
  for (const c of cases) {
    const { register } = await signInAndRegister(rig, t, c);
    assert.deepEqual(registeredCores(register), [c.cores, c.cores * 100, c.cores], c.what);
  }
});
