// A machine for the processor-count tests: the navigator's figures and, when
// asked for, a host bridge as the host's init script defines it. Not a test file.
import { openPaused } from './core-helpers.mjs';
import { serveSignIn, submitSignIn } from './sign-in-helpers.mjs';

export const TWO_PROCESSORS = {
  cpu_cores: 2, cpu_usage: 12.5, hostname: 'box', memory_free: 1024, memory_total: 4096,
  memory_usage: 75, memory_used: 3072, platform: 'linux',
};

// The machine's navigator figures and, unless `host` is undefined, a host
// bridge as the host's init script defines it. `host` is what get_system_info
// does: { answer }, { fail }, { never: true } or { onDemand: true } (answers
// every waiting call when the test calls window.__answerHost()).
export function machine(page, { hardwareConcurrency, host }) {
  return page.addInitScript(({ cores, host }) => {
    Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => cores, configurable: true });
    Object.defineProperty(Navigator.prototype, 'deviceMemory', { get: () => undefined, configurable: true });
    if (!host) return;
    window.__hostCalls = [];
    const invoke = (cmd, args) => {
      window.__hostCalls.push([cmd, args]);
      if (cmd !== 'get_system_info') return Promise.reject(`unknown command ${cmd}`);
      if (host.fail) return Promise.reject(host.fail);
      if (host.never) return new Promise(() => {});
      // Every call still waiting is answered together: the count asked for at
      // load and a load reading the dashboard may ask for before the test answers.
      if (host.onDemand) {
        return new Promise((resolve) => {
          const earlier = window.__answerHost;
          window.__answerHost = () => { if (earlier) earlier(); resolve(host.answer); };
        });
      }
      return Promise.resolve(host.answer);
    };
    Object.defineProperty(window, '__ZEQ__', { value: Object.freeze({ invoke }) });
  }, { cores: hardwareConcurrency, host });
}

export async function signInAndRegister(rig, t, c) {
  const session = await openPaused(rig, t, { beforeLoad: (p) => machine(p, c) });
  serveSignIn(session.service);
  await submitSignIn(session.page);
  const register = await session.service.waitForRequest({ method: 'POST', path: '/compute/clients/register' });
  return { ...session, register };
}

export function registeredCores(register) {
  const { body } = register;
  return [body.cpuCores, body.computePower, body.capabilities.cpu.cores];
}
