// The tools every view of the page is built with: looking up and filling
// elements, drawing service values as text, dates and times, ids, reading the
// service's envelope, status lines and loading a pane when it is shown.
//
// They live here rather than in one view's module because no view owns them:
// this file is the page's own toolbox, loaded before any view script.
window.ZEQ = window.ZEQ || {};
window.ZEQ.view = (function () {
    'use strict';

    function byId(id) {
        return document.getElementById(id);
    }

    // Sets an element's text when the element is on the page.
    function setText(id, text) {
        const element = byId(id);
        if (element) {
            element.textContent = text;
        }
    }

    // An element with an optional class and text.
    function element(tag, className, text) {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
    }

    function cell(text, className) {
        return element('td', className, text);
    }

    // A table's one row that stands for all of them: empty, or nothing matched.
    function messageRow(text, className, columns) {
        const tr = document.createElement('tr');
        const td = cell(text, className);
        td.colSpan = columns;
        tr.appendChild(td);
        return tr;
    }

    // A service value drawn as it came, or "-" when there is nothing to draw;
    // an object or array is nothing a cell can show.
    function asText(value) {
        if (value === null || value === undefined || typeof value === 'object' || value === '') {
            return '-';
        }
        return String(value);
    }

    // As asText, but an object is drawn as String() draws it.
    function textOrDash(value) {
        return value === undefined || value === null || value === '' ? '-' : String(value);
    }

    function pad2(n) {
        return String(n).padStart(2, '0');
    }

    // The date a service text or number names, or null when it names none.
    function validDate(text) {
        if (typeof text !== 'string' && typeof text !== 'number') {
            return null;
        }
        const date = new Date(text);
        return Number.isNaN(date.getTime()) ? null : date;
    }

    // "M/D HH:MM" in local time.
    function shortDateTime(date) {
        return (date.getMonth() + 1) + '/' + date.getDate() + ' ' + pad2(date.getHours()) + ':' + pad2(date.getMinutes());
    }

    // "YYYY-MM-DD" in local time.
    function dayText(date) {
        return date.getFullYear() + '-' + pad2(date.getMonth() + 1) + '-' + pad2(date.getDate());
    }

    // One formatter for every call: in the host's engine each toLocaleString
    // call builds and keeps a locale formatter of its own. These options give
    // what toLocaleString('zh-CN') gives.
    let dateTimeFormat = null;
    function localDateTime(ms) {
        if (!dateTimeFormat) {
            dateTimeFormat = new Intl.DateTimeFormat('zh-CN', {
                year: 'numeric', month: 'numeric', day: 'numeric',
                hour: 'numeric', minute: 'numeric', second: 'numeric'
            });
        }
        return dateTimeFormat.format(ms);
    }

    // "<prefix>_<ms>_<9 base-36 characters>": unique enough for records kept
    // on this machine; never a request id (see newRequestId).
    function timeId(prefix) {
        return prefix + '_' + Date.now() + '_' + Math.random().toString(36).slice(2, 11); // random only in an id
    }

    // Bytes as lower-case hexadecimal, two digits each.
    function hex(bytes) {
        return Array.from(bytes, function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    }

    // The id a withdrawal or transfer carries through every retry of it, so
    // the service books it once even when a reply was lost on the way.
    function newRequestId() {
        const bytes = new Uint8Array(16);
        crypto.getRandomValues(bytes);
        return hex(bytes);
    }

    function signedIn() {
        return Boolean(localStorage.getItem('token'));
    }

    // The activity log (logger.js, which loads first).
    function log(level, message) {
        window.ZEQ.log.add(level, message);
    }

    // The host's bridge, or null in a plain browser.
    function host() {
        const bridge = window.__ZEQ__;
        return bridge && typeof bridge.invoke === 'function' ? bridge : null;
    }

    // ---- The service's envelope ----

    function errorText(error) {
        if (error && typeof error.message === 'string' && error.message) return error.message;
        try {
            return String(error);
        } catch (e) {
            // An object without a way to be text (no prototype, or a throwing toString).
            return '未知错误';
        }
    }

    // The error's own message even when empty; String() of anything else.
    function messageOf(error) {
        return error && error.message !== undefined ? error.message : String(error);
    }

    // The refusal text of an envelope, or `fallback` when it carries none.
    function replyError(reply, fallback) {
        if (reply && typeof reply.error === 'string' && reply.error) {
            return reply.error;
        }
        if (reply && typeof reply.message === 'string' && reply.message) {
            return reply.message;
        }
        return fallback;
    }

    function isRecord(value) {
        return value !== null && typeof value === 'object' && !Array.isArray(value);
    }

    // The `data` of the service's reply to a GET, when `accept` takes it;
    // otherwise throws the service's own text, or `missing` when it sent none.
    async function readData(endpoint, accept, missing) {
        const reply = await window.ZEQ.api.callAPI(endpoint);
        const data = reply && reply.data;
        if (!accept(data)) {
            throw new Error(replyError(reply, missing));
        }
        return data;
    }

    // Copies text to the clipboard and tells the user how it went; `logged`
    // goes to the activity log once the text is there.
    async function copyText(text, done, logged) {
        try {
            if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
                throw new Error('剪贴板不可用');
            }
            await navigator.clipboard.writeText(text);
        } catch (error) {
            alert('❌ 复制失败: ' + errorText(error));
            return;
        }
        alert(done);
        window.ZEQ.log.add('success', logged);
    }

    // ---- Status lines and loads ----

    // A view's one-line status: shown while it holds text, hidden when empty.
    function showStatus(lineId, text) {
        const line = byId(lineId);
        if (!line) {
            return;
        }
        line.textContent = text || '';
        line.hidden = !text;
    }

    // Wraps an async load so that a call made while one is under way shares it.
    function oneAtATime(load) {
        let running = null;
        return function () {
            if (!running) {
                running = load().finally(function () {
                    running = null;
                });
            }
            return running;
        };
    }

    // Wraps an async action so that a call made while one is under way does
    // nothing (a second click while the service is asked).
    function ignoredWhileRunning(action) {
        let running = false;
        return async function () {
            if (running) return;
            running = true;
            try {
                return await action.apply(null, arguments);
            } finally {
                running = false;
            }
        };
    }

    // Loads whenever the pane becomes the shown tab of a signed-in page,
    // however it was switched to (sidebar, shortcut, notification, script):
    // the pane's class is what every path changes.
    function loadWhenShown(paneId, load) {
        const pane = byId(paneId);
        if (!pane || typeof MutationObserver !== 'function') {
            return;
        }
        let shown = pane.classList.contains('active');
        new MutationObserver(function () {
            const nowShown = pane.classList.contains('active');
            if (nowShown && !shown && signedIn()) {
                load();
            }
            shown = nowShown;
        }).observe(pane, { attributes: true, attributeFilter: ['class'] });
    }

    return {
        byId: byId,
        setText: setText,
        element: element,
        cell: cell,
        messageRow: messageRow,
        asText: asText,
        textOrDash: textOrDash,
        pad2: pad2,
        validDate: validDate,
        shortDateTime: shortDateTime,
        dayText: dayText,
        localDateTime: localDateTime,
        timeId: timeId,
        hex: hex,
        newRequestId: newRequestId,
        signedIn: signedIn,
        log: log,
        host: host,
        errorText: errorText,
        messageOf: messageOf,
        replyError: replyError,
        isRecord: isRecord,
        readData: readData,
        copyText: copyText,
        showStatus: showStatus,
        oneAtATime: oneAtATime,
        ignoredWhileRunning: ignoredWhileRunning,
        loadWhenShown: loadWhenShown
    };
})();
