// The activity log: its entries (500 at most), the dashboard's last ten and
// the logs pane, which draws only what changed while it shows the whole log.
window.ZEQ = window.ZEQ || {};

(function (ZEQ) {
    // Other views hold this same array, so it is only ever changed in place.
    const logs = [];

    const MAX_LOGS = 500;

    // Each level's colours live in the stylesheet, under the card's
    // `log-level-<tone>` class.
    const LOG_LEVEL_STYLES = {
        INFO: { tone: 'info', icon: 'ℹ️', label: '信息' },
        SUCCESS: { tone: 'success', icon: '✅', label: '成功' },
        WARN: { tone: 'warn', icon: '⚠️', label: '警告' },
        ERROR: { tone: 'error', icon: '❌', label: '错误' },
        DEBUG: { tone: 'debug', icon: '🔧', label: '调试' }
    };

    // Levels are case-sensitive: "success" from a module is drawn like INFO.
    function getLogStyle(level) {
        return Object.prototype.hasOwnProperty.call(LOG_LEVEL_STYLES, level) ? LOG_LEVEL_STYLES[level] : LOG_LEVEL_STYLES.INFO;
    }

    // One formatter for every entry, giving what toLocaleTimeString('zh-CN') gives:
    // in the host's engine each toLocaleTimeString call builds a locale formatter
    // of its own, about 100 KB that stays with the page long after the call.
    const LOG_TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', { hour: 'numeric', minute: 'numeric', second: 'numeric' });

    // Log lines quote the service's ids, types and error texts; an unbroken run
    // of tens of thousands of characters in a card takes the engine minutes to
    // lay out, during which the page stops drawing, so a line is cut here.
    const MAX_LOG_MESSAGE = 1000;

    function addLog(level, message) {
        // The saved log level (settings-manager.js) decides which entries are kept.
        if (window.clientSettings && !clientSettings.records(level)) {
            return;
        }
        const cut = typeof message === 'string' && message.length > MAX_LOG_MESSAGE;
        const now = new Date();
        logs.push({
            time: LOG_TIME_FORMAT.format(now),
            timestamp: now.toISOString(),
            level: level,
            message: cut ? message.slice(0, MAX_LOG_MESSAGE) + '…' : message
        });
        if (logs.length > MAX_LOGS) {
            logs.shift();
        }
        updateDashboardLogs();
        updateLogsPage();
        if (typeof updateLogStats === 'function') {
            updateLogStats();
        }
    }

    function createElementWithText(tag, className, text) {
        const element = document.createElement(tag);
        element.className = className;
        element.textContent = text;
        return element;
    }

    function createLogCardFrame(entry, className) {
        const style = getLogStyle(entry.level);
        const card = document.createElement('div');
        // Colours by class, never inline: the host's engine keeps what it
        // worked out for each element with a style of its own, so cards with
        // inline colours, drawn anew for every entry, grew a working client by
        // megabytes a minute.
        card.className = className + ' log-level-' + style.tone;
        card.appendChild(createElementWithText('span', 'log-icon', style.icon));
        return card;
    }

    function createDashboardLogCard(entry) {
        const card = createLogCardFrame(entry, 'log-card log-card-compact');
        const body = document.createElement('div');
        body.className = 'log-body';
        const meta = document.createElement('div');
        meta.className = 'log-meta';
        meta.appendChild(createElementWithText('span', 'log-level-pill', entry.level));
        meta.appendChild(createElementWithText('span', 'log-time', entry.time));
        body.appendChild(meta);
        body.appendChild(createElementWithText('div', 'log-message', entry.message));
        card.appendChild(body);
        return card;
    }

    function createLogListCard(entry) {
        const card = createLogCardFrame(entry, 'log-card log-card-row');
        card.appendChild(createElementWithText('span', 'log-level-pill', entry.level));
        card.appendChild(createElementWithText('span', 'log-time', entry.time));
        card.appendChild(createElementWithText('span', 'log-message', entry.message));
        return card;
    }

    function createLogPlaceholder(icon, text) {
        const box = document.createElement('div');
        box.className = 'logs-placeholder';
        box.appendChild(createElementWithText('div', 'logs-placeholder-icon', icon));
        box.appendChild(createElementWithText('div', 'logs-placeholder-text', text));
        return box;
    }

    function updateDashboardLogs() {
        const panel = document.getElementById('dashboard-logs');
        if (!panel) {
            return;
        }
        const fragment = document.createDocumentFragment();
        for (let i = logs.length - 1; i >= 0 && i >= logs.length - 10; i--) {
            fragment.appendChild(createDashboardLogCard(logs[i]));
        }
        panel.replaceChildren(fragment);
    }

    // The entries the logs list shows while it shows the whole log, oldest first;
    // null while it shows a filtered view or anything else.
    let logsListShown = null;

    // Draws entries into the logs list, newest first, or the placeholder when there are none.
    function renderLogList(container, entries, emptyIcon = '📋', emptyText = '等待日志输出...') {
        logsListShown = null;
        if (entries.length === 0) {
            container.replaceChildren(createLogPlaceholder(emptyIcon, emptyText));
            return;
        }
        const fragment = document.createDocumentFragment();
        for (let i = entries.length - 1; i >= 0; i--) {
            fragment.appendChild(createLogListCard(entries[i]));
        }
        container.replaceChildren(fragment);
    }

    // When the list already shows the log as it was a few entries ago, drop the
    // cards of entries that fell off the front and put the new ones on top, so a
    // full log does not cost 500 new cards per entry. Anything else (a filtered
    // view, a cleared or rewritten log) is left to a full redraw.
    function appendNewLogCards(container) {
        const shown = logsListShown;
        if (!shown || shown.length === 0 || logs.length === 0 || container.childElementCount !== shown.length) {
            return false;
        }
        const dropped = shown.indexOf(logs[0]);
        if (dropped < 0) {
            return false;
        }
        const kept = shown.length - dropped;
        if (kept > logs.length) {
            return false;
        }
        for (let i = 0; i < kept; i++) {
            if (shown[dropped + i] !== logs[i]) {
                return false;
            }
        }
        for (let i = 0; i < dropped; i++) {
            container.lastElementChild.remove();
        }
        const fragment = document.createDocumentFragment();
        for (let i = logs.length - 1; i >= kept; i--) {
            fragment.appendChild(createLogListCard(logs[i]));
        }
        container.prepend(fragment);
        return true;
    }

    function updateLogsPage() {
        const container = document.getElementById('logs-container');
        if (!container) {
            return;
        }
        if (!appendNewLogCards(container)) {
            renderLogList(container, logs);
        }
        logsListShown = logs.slice();
    }

    function clearLogs() {
        if (!confirm('确定要清空所有日志吗？')) {
            return;
        }
        // Other views hold the same array, so it is emptied in place.
        logs.length = 0;
        addLog('INFO', '日志已清空');
        if (typeof updateLogStats === 'function') {
            updateLogStats();
        }
    }

    function exportLogs() {
        const text = logs.map(function (entry) {
            return '[' + entry.time + '] [' + entry.level + '] ' + entry.message;
        }).join('\n');
        ZEQ.shell.offerDownload(text, 'logs-' + Date.now() + '.txt');
        addLog('SUCCESS', '日志已导出');
    }

    ZEQ.log = {
        entries: logs,
        add: addLog,
        textElement: createElementWithText,
        updateDashboardLogs: updateDashboardLogs,
        updateLogsPage: updateLogsPage,
        renderLogList: renderLogList,
        clearLogs: clearLogs,
        exportLogs: exportLogs
    };
})(window.ZEQ);
