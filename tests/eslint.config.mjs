// The lint of the front end's scripts (ui/). Run from the repository root by
// `make lint` and `make test`: tests/node_modules/.bin/eslint -c tests/eslint.config.mjs
//
// The page loads its scripts as classic scripts, one after another, into one
// global scope: a name one script declares at its top level is a global of
// every later script and of the markup's inline handlers. The scripts the page
// loads (the core's modules of ui/modules/ among them) are read from
// index.html, so a script added there is linted as one. Every other file under
// ui/ is an ES module the page does not load.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import globals from 'globals';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const pageScripts = [...readFileSync(path.join(repoRoot, 'ui/index.html'), 'utf8')
  .matchAll(/<script\b[^>]*\bsrc="([^"]+\.js)"/g)].map(([, src]) => `ui/${src}`);

// The page's cross-script globals, by the script that makes each: names that
// one of the page's scripts declares at its top level (a plain NAME) or sets as
// window.NAME, and another script or the same one uses by its bare name. Every
// script sees all of them but the ones it declares itself, so no-redeclare
// still guards the browser's globals and the other scripts' names. A name used
// bare and made nowhere on the page is a fault, not an entry here; a name only
// ever reached as window.NAME needs none.
const pageGlobals = {
  // The core's namespace; every module of ui/modules/ makes it if it is missing.
  'ui/modules/logger.js': ['window.ZEQ'],
  // The core's page globals, all listed at the end of auth.js.
  'ui/modules/auth.js': ['window.addLog', 'window.callAPI', 'window.clientSettings', 'window.logs',
    'window.machineProcessors', 'window.renderLogList'],
  'ui/dynamic-island.js': ['updateHeartbeatStatus'],
  'ui/earnings-loader.js': ['window.loadEarningsData'],
  'ui/log-utils.js': ['updateLogStats'],
  'ui/main.js': ['offerDownload', 'switchTab'],
  'ui/notifications-manager.js': ['window.NotificationCenter'],
  'ui/performance-monitor.js': ['window.machineLoad'],
  'ui/task-modules.js': ['window.TaskDetailViewer', 'window.TaskFields', 'window.TaskModules', 'window.TaskQueue'],
  'ui/task-processor.js': ['processPendingTasks'],
  'ui/task-renderer.js': ['window.updateTaskDisplay'],
};

const bare = (entry) => entry.replace(/^window\./, '');

function globalsOf(script) {
  const declared = new Set((pageGlobals[script] ?? []).filter((entry) => !entry.startsWith('window.')));
  return Object.fromEntries(Object.values(pageGlobals).flat().map(bare)
    .filter((name) => !declared.has(name)).map((name) => [name, 'writable']));
}

// no-var, less the one case where var is not let's equal: a var in a classic
// script's global scope also makes a property of window, which other scripts,
// inline handlers and the host's calls may read as window.NAME (main.js keeps
// its session state so on purpose). Below the global scope the core rule's
// report stands.
const noVarBelowGlobalScope = {
  meta: {
    type: 'suggestion',
    docs: { description: 'no-var, except in a classic script\'s global scope' },
    schema: [],
    messages: { unexpectedVar: 'Unexpected var, use let or const instead.' },
  },
  create(context) {
    return {
      VariableDeclaration(node) {
        if (node.kind !== 'var') return;
        if (context.sourceCode.getScope(node).variableScope.type === 'global') return;
        context.report({ node, messageId: 'unexpectedVar' });
      },
    };
  },
};

const rules = {
  'no-undef': 'error',
  'no-redeclare': 'error',
  'no-var': 'error',
};

export default [
  {
    basePath: repoRoot,
    files: ['ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules,
  },
  {
    basePath: repoRoot,
    files: pageScripts,
    languageOptions: { sourceType: 'script' },
    plugins: { page: { rules: { 'no-var-below-global-scope': noVarBelowGlobalScope } } },
    rules: {
      'no-var': 'off',
      'page/no-var-below-global-scope': 'error',
    },
  },
  ...pageScripts.map((script) => ({
    basePath: repoRoot,
    files: [script],
    languageOptions: { globals: globalsOf(script) },
  })),
];
