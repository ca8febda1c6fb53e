// The service address has one source: the core's service module
// (modules/api.js) settles it (the host's injected address, else the bundle's
// default) and every script takes it from there; the view scripts around it,
// such as api-integration.js, do not change it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useRig } from './harness.mjs';
import { openPaused, visiblePage, logLines } from './core-helpers.mjs';
import { serveSignIn, signIn } from './sign-in-helpers.mjs';

const rig = useRig();

const BUNDLE_DEFAULT = 'http://127.0.0.1:8790/api/v1';

const serveAlice = (service) => serveSignIn(service, { token: 'tok-s', user: { username: 'alice' }, nodeId: 'node-s' });

const CASES = [
  {
    // Moving the default in modules/api.js must move every request with it.
    name: 'the host gives no address: the default of modules/api.js is used by all',
    config: { serviceUrl: undefined },
    route: async (page, service, seen) => {
      await page.route('**/modules/api.js', async (route) => {
        const response = await route.fetch();
        const source = await response.text();
        seen.defaultFound = source.includes(`'${BUNDLE_DEFAULT}'`);
        await route.fulfill({ response, body: source.replaceAll(`'${BUNDLE_DEFAULT}'`, `'${service.url}'`) });
      });
    },
    check: (seen) => assert.equal(seen.defaultFound, true, 'modules/api.js holds the default address'),
  },
  {
    name: 'api-integration.js did not load: the host\'s address is used',
    config: {},
    route: (page) => page.route('**/api-integration.js', (route) => route.abort()),
    check: () => {},
  },
];

test('sign-in, the status probe and the start-up log all use the one service address', async (t) => {
  for (const c of CASES) {
    const seen = { elsewhere: [] };
    const { page, service } = await openPaused(rig, t, {
      config: c.config,
      beforeLoad: async (page) => {
        serveAlice(rig.service);
        // Anything sent to the bundle's default, where no service answers here.
        await page.route('http://127.0.0.1:8790/**', (route) => {
          seen.elsewhere.push(route.request().url());
          return route.abort();
        });
        await c.route(page, rig.service, seen);
      },
    });
    c.check(seen);
    await service.waitForRequest({ method: 'GET', path: '/health' });
    assert.ok((await logLines(page)).some(([, m]) => m === `连接生产服务器: ${new URL(service.url).host}`), c.name);

    await signIn(page);
    assert.deepEqual(await visiblePage(page), ['main-page'], c.name);
    assert.equal(service.requestsTo('POST', '/auth/login').length, 1, c.name);
    assert.deepEqual(seen.elsewhere, [], c.name);
  }
});
