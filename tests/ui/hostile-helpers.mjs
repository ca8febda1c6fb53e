// What the hostile-service UI tests share: markup that runs script when it is
// parsed as markup, a watcher that records any such markup reaching the
// document, and a fake service that puts it in every text field the page
// shows. Not a test file itself.

// Each one raises window.__pwned when the page parses it as markup (or
// follows it as a link) rather than drawing it as text.
export const PAYLOADS = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
  '<script>window.__pwned=(window.__pwned||0)+1</script>',
  '"><svg onload="window.__pwned=(window.__pwned||0)+1">',
  '\'><iframe srcdoc="<script>parent.__pwned=(parent.__pwned||0)+1</script>"></iframe>',
  '<a href="javascript:window.__pwned=(window.__pwned||0)+1" id="pwn-link">go</a>',
  '</td></tr><tr><td><img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
];

/**
 * A field's hostile value: a short label naming the field (so the test can
 * find where it is drawn) followed by one of the payloads.
 */
export function hostile(label, i = 0) {
  return `${label}${PAYLOADS[i % PAYLOADS.length]}`;
}

/**
 * Installs, before the page loads, a record of everything that would show the
 * markup was parsed: elements carrying the payloads' script, event-handler
 * attributes or script addresses added anywhere in the document, and every
 * window.open. Read it with markupSeen(page).
 */
export function watchMarkup(page) {
  return page.addInitScript(() => {
    window.__markup = [];
    window.__opened = [];
    const realOpen = window.open;
    window.open = function (url, target) {
      window.__opened.push(String(url));
      return null;
    };
    void realOpen;
    const suspicious = (el) => {
      if (!(el instanceof Element)) return false;
      if (['SCRIPT', 'IFRAME'].includes(el.tagName) && /__pwned/.test(el.outerHTML)) return true;
      return [...el.attributes].some((a) => (/^on/i.test(a.name) || /^(href|src|srcdoc|action|formaction)$/i.test(a.name))
        && /__pwned/.test(a.value));
    };
    const inspect = (node) => {
      if (!(node instanceof Element)) return;
      for (const el of [node, ...node.querySelectorAll('*')]) {
        if (suspicious(el)) window.__markup.push(el.outerHTML.slice(0, 200));
      }
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes') inspect(r.target);
        else r.addedNodes.forEach(inspect);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true });
  });
}

/** What the watcher saw: the counter the payloads raise, markup added, pages opened. */
export function markupSeen(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned,
    markup: window.__markup,
    opened: window.__opened,
  }));
}

/** The text of an element (innerText folds white space as shown), or null when absent. */
export function textOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.textContent : null;
  }, selector);
}

// Every text the hostile service sends, by the field it goes in.
export const H = {
  userName: hostile('UN', 0),
  email: hostile('EM', 1),
  nodeId: hostile('NODE', 2),
  // Tasks: an unsupported type fails at once; an analysis whose result the
  // service refuses fails with the service's text; one is accepted.
  taskBadType: hostile('TKA', 0),
  typeBad: hostile('TYA', 1),
  taskRefused: hostile('TKB', 2),
  refusal: hostile('RFS', 3),
  taskOk: hostile('TKC', 4),
  taskTypeLabel: hostile('TTL', 5),
  // Earnings history
  earningType: hostile('ETY', 0),
  earningTask: hostile('ETK', 1),
  earningDesc: hostile('EDS', 2),
  // Wallet
  address: hostile('ADR', 3),
  balance: hostile('BAL', 4),
  power: hostile('PWR', 5),
  txType: hostile('TXT', 0),
  txTo: hostile('TXA', 1),
  txFrom: hostile('TXF', 2),
  txStatus: hostile('TXS', 3),
  txHash: hostile('TXH', 4),
  // Referral
  code: hostile('RCD', 5),
  refCount: hostile('RCN', 0),
  refEarnings: hostile('REA', 1),
  refUser: hostile('RUS', 2),
  refContribution: hostile('RCT', 3),
  // History
  historyId: hostile('HID', 4),
  historyStatus: hostile('HST', 5),
  historyEarnings: hostile('HER', 0),
  historyResult: hostile('HRS', 1),
  historyType: hostile('HTY', 2),
  // Updates
  notes: hostile('RNT', 3),
  // Anything else the page may ask
  message: hostile('MSG', 4),
};

const ok = (data) => ({ json: { success: true, data } });

/**
 * Answers every route the signed-in page calls with H's values. `today` is
 * the page clock's UTC date (YYYY-MM-DD). The first task pull hands out the
 * three tasks, later ones none.
 */
export function serveHostile(service, { today }) {
  let pulls = 0;
  const at = `${today}T07:30:00Z`;
  const routes = {
    'POST /auth/login': () => ({ json: { success: true, token: 'tok-h', user: { username: H.userName, email: H.email, id: H.message } } }),
    'POST /compute/clients/register': () => ({ json: { success: true, nodeId: H.nodeId, message: H.message } }),
    'POST /compute/clients/heartbeat': () => ({ json: { success: true, message: H.message } }),
    'GET /compute/tasks/pull': () => {
      pulls += 1;
      if (pulls > 1) return ok([]);
      return ok([
        { id: H.taskBadType, task_type: H.taskTypeLabel, type: H.typeBad, reward: H.message },
        { id: H.taskRefused, task_type: 'data_analysis', type: 'data_analysis', data: { dataset: [2, 1] } },
        { id: H.taskOk, task_type: 'data_analysis', type: 'data_analysis', data: { dataset: [3, 1] } },
      ]);
    },
    'POST /compute/tasks/pull': () => ok({ tasks: [] }),
    'POST /compute/tasks/result': (r) => (r.body && r.body.task_id === H.taskRefused
      ? { status: 400, json: { success: false, error: H.refusal } }
      : { json: { success: true, message: H.message } }),
    'GET /users/earnings': () => ok({
      total: 12.5,
      earnings: [
        { amount: 1.25, created_at: at, earnings_type: H.earningType, task_id: H.earningTask, description: H.earningDesc },
        { amount: 2, created_at: at, earnings_type: 'task_completion', task_id: H.taskOk, description: H.message },
      ],
    }),
    'GET /blockchain/wallet/info': () => ok({
      address: H.address, balance: H.balance, totalEarned: '40.0000', totalWithdrawn: H.message, computingPower: H.power,
    }),
    'GET /zeq-transactions': () => ok([
      { id: H.txHash, txHash: H.txHash, type: H.txType, amount: 1, status: H.txStatus, toAddress: H.txTo, createdAt: at },
      { id: 'tx-2', type: 'receive', amount: 2, status: 'success', fromAddress: H.txFrom, createdAt: at },
    ]),
    'GET /referral/info': () => ok({ code: H.code, totalReferrals: H.refCount, totalEarnings: H.refEarnings, activeReferrals: 1 }),
    'GET /referral/users': () => ok([
      { username: H.refUser, registeredAt: at, status: H.message, contributedEarnings: H.refContribution },
    ]),
    'GET /compute/tasks/history': () => ok([
      { id: H.historyId, type: H.historyType, status: H.historyStatus, startTime: at, endTime: `${today}T07:31:00Z`, earnings: H.historyEarnings, result: H.historyResult },
      { id: `${H.historyId}-2`, type: 'compute', status: 'success', startTime: at, endTime: at, earnings: H.historyEarnings },
    ]),
    'GET /system/version': () => ok({ latestVersion: '9.9.9', downloadUrl: 'javascript:window.__pwned=(window.__pwned||0)+1', releaseNotes: H.notes }),
    'GET /system/status': () => ok({ status: H.message }),
    'HEAD /system/status': () => ({ status: 200 }),
    'GET /users/api-key': () => ok({ apiKey: H.message }),
    'GET /users/earnings/ranking': () => ok([{ username: H.userName, earnings: H.message }]),
    'GET /health': () => ({ json: { status: H.message } }),
  };
  service.setDefault((record) => {
    const route = routes[`${record.method} ${record.path}`];
    if (route) return route(record);
    return { status: 404, json: { success: false, error: H.message } };
  });
  return routes;
}
