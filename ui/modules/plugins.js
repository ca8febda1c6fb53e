// Page-wide add-ons to the views: opening tabs the way the user opens them,
// keyboard shortcuts and the global search.
window.ZEQ = window.ZEQ || {};
window.ZEQ.plugins = (function (ZEQ) {
    'use strict';

    // Opens a tab the way the user would: the first element with that
    // data-tab is the sidebar entry (the settings pane's sub-tab row, which
    // repeats some of these names, comes later in the document).
    function openTab(tabName) {
        const entry = document.querySelector('[data-tab="' + CSS.escape(tabName) + '"]');
        if (entry) {
            entry.click();
        }
    }

    // ---- Keyboard shortcuts ----

    // The windows this client builds itself; the platform's own alert,
    // confirm and prompt boxes close on Escape without our help.
    const OWN_DIALOGS = ['.task-detail-overlay'];

    const SHORTCUTS_HELP = [
        '⌨️ 快捷键帮助',
        '',
        'Ctrl + / : 显示快捷键帮助',
        'Ctrl + R : 刷新页面',
        'Ctrl + L : 切换到日志页面',
        'Ctrl + T : 切换到任务页面',
        'Ctrl + E : 切换到收益页面',
        'Ctrl + P : 切换到性能监控',
        'Ctrl + S : 切换到设置页面',
        'Escape  : 关闭弹窗'
    ].join('\n');

    function combinationOf(event) {
        const parts = [];
        if (event.ctrlKey || event.metaKey) parts.push('Ctrl');
        if (event.shiftKey) parts.push('Shift');
        if (event.altKey) parts.push('Alt');
        parts.push(event.key);
        return parts.join('+');
    }

    // The same combination with its final letter in the other case: with
    // Ctrl held the platform reports the small letter, while the table is
    // written with capitals.
    function otherLetterCase(combination) {
        const last = combination.slice(-1);
        const isLetterKey = combination.length === 1 || combination.charAt(combination.length - 2) === '+';
        if (!isLetterKey || !/^[A-Za-z]$/.test(last)) {
            return null;
        }
        const swapped = last === last.toUpperCase() ? last.toLowerCase() : last.toUpperCase();
        return combination.slice(0, -1) + swapped;
    }

    class KeyboardShortcuts {
        constructor() {
            this.enabled = true;
            this.shortcuts = new Map();
            this.register('Ctrl+/', () => this.showShortcutsHelp());
            this.register('Ctrl+R', () => location.reload());
            this.register('Ctrl+L', () => this.switchTab('logs'));
            this.register('Ctrl+T', () => this.switchTab('tasks'));
            this.register('Ctrl+E', () => this.switchTab('earnings'));
            this.register('Ctrl+P', () => this.switchTab('performance'));
            this.register('Ctrl+S', () => this.switchTab('settings'));
            this.register('Escape', () => this.closeModal());
        }

        register(combination, action) {
            this.shortcuts.set(combination, action);
        }

        actionFor(combination) {
            if (this.shortcuts.has(combination)) {
                return this.shortcuts.get(combination);
            }
            const other = otherLetterCase(combination);
            return other !== null && this.shortcuts.has(other) ? this.shortcuts.get(other) : null;
        }

        handleKeyPress(event) {
            if (!this.enabled) {
                return;
            }
            const action = this.actionFor(combinationOf(event));
            if (!action) {
                return;
            }
            event.preventDefault();
            action();
        }

        switchTab(tabName) {
            openTab(tabName);
        }

        showShortcutsHelp() {
            alert(SHORTCUTS_HELP);
        }

        // Closes every window of ours that is open; returns how many.
        closeModal() {
            const open = document.querySelectorAll(OWN_DIALOGS.join(','));
            open.forEach(function (dialog) { dialog.remove(); });
            return open.length;
        }

        toggle(on) {
            this.enabled = Boolean(on);
        }
    }

    // ---- Global search ----

    const SEARCH_INDEX = [
        { type: 'page', name: '仪表盘', keywords: ['dashboard', 'home', '首页', '概览'], action: 'dashboard' },
        { type: 'page', name: '任务流行', keywords: ['task', '任务', '执行'], action: 'tasks' },
        { type: 'page', name: '收益统计', keywords: ['earnings', '收益', '赚钱'], action: 'earnings' },
        { type: 'page', name: '性能监控', keywords: ['performance', '性能', '监控'], action: 'performance' },
        { type: 'page', name: '设置', keywords: ['settings', '设置', '配置'], action: 'settings' },
        { type: 'feature', name: '节点注册', keywords: ['register', 'node', '注册', '节点'], action: 'register' },
        { type: 'feature', name: '清除日志', keywords: ['clear', 'log', '清除', '日志'], action: 'clearLogs' },
        { type: 'feature', name: '导出数据', keywords: ['export', '导出', '数据'], action: 'export' }
    ];

    class GlobalSearch {
        constructor() {
            this.searchIndex = SEARCH_INDEX.map(function (entry) {
                return Object.assign({}, entry, { keywords: entry.keywords.slice() });
            });
        }

        search(query) {
            const wanted = String(query === undefined || query === null ? '' : query).toLowerCase();
            return this.searchIndex.filter(function (entry) {
                return entry.name.toLowerCase().includes(wanted)
                    || entry.keywords.some(function (keyword) { return keyword.toLowerCase().includes(wanted); });
            });
        }

        goToPage(tabName) {
            openTab(tabName);
        }

        executeFeature(feature) {
            if (feature === 'clearLogs' && typeof window.clearLogs === 'function') {
                window.clearLogs();
            } else if (feature === 'export' && typeof window.backupData === 'function') {
                window.backupData();
            }
            // "register" has nothing to run: the node registers at sign-in.
        }
    }

    return { openTab: openTab, KeyboardShortcuts: KeyboardShortcuts, GlobalSearch: GlobalSearch };
})(window.ZEQ);
