// Notifications tab: the client's own notifications (tasks, earnings,
// warnings, network and system events), kept in local storage so they survive
// a restart, with counters, a filter, read state and deletion.
//
// Other scripts add entries through window.NotificationCenter; every call is
// optional for them and none of it may throw into the code that reports an
// event (a task's submission must not fail because its notice could not be
// stored).
(function () {
    const STORAGE_KEY = 'notifications';
    const MAX_ENTRIES = 200;
    const MAX_TITLE = 100;
    const MAX_MESSAGE = 500;
    const MAX_ID = 64;
    // A stored value beyond this cannot be a list we wrote (200 bounded
    // entries stay far below it): it is not parsed at all.
    const MAX_STORED_CHARS = 1000000;
    const REFRESH_WHILE_SHOWN = 60000;

    const KINDS = {
        task: { name: '任务通知', icon: '✅' },
        earning: { name: '收益通知', icon: '💰' },
        warning: { name: '警告通知', icon: '⚠️' },
        system: { name: '系统通知', icon: '📢' }
    };

    // Newest first. One array for the page's lifetime, changed in place, so
    // window.notifications always shows the live list.
    const notifications = [];
    let loaded = false;
    let sequence = 0;

    function warn(message) {
        console.warn(message);
        ZEQ.log.add('WARN', message);
    }

    function isKind(type) {
        return typeof type === 'string' && Object.prototype.hasOwnProperty.call(KINDS, type);
    }

    function bounded(text, limit) {
        return text.length > limit ? text.slice(0, limit) : text;
    }

    function timeOf(record) {
        return new Date(record.time).getTime();
    }

    // A stored entry as this script writes it, with its texts bounded; null
    // for anything else.
    function storedRecord(raw) {
        if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
        if (typeof raw.id !== 'string' || raw.id === '' || raw.id.length > MAX_ID) return null;
        if (!isKind(raw.type) || typeof raw.message !== 'string' || typeof raw.read !== 'boolean') return null;
        if (raw.title !== undefined && typeof raw.title !== 'string') return null;
        if (typeof raw.time !== 'string' || Number.isNaN(new Date(raw.time).getTime())) return null;
        return {
            id: raw.id,
            type: raw.type,
            title: bounded(raw.title || '', MAX_TITLE),
            message: bounded(raw.message, MAX_MESSAGE),
            time: raw.time,
            read: raw.read
        };
    }

    // Whatever is stored, the tab opens: a value that is not our list loads as
    // an empty one (the next change writes a good list over it), and entries
    // that are not ours are left out.
    function readStored() {
        let text;
        try {
            text = localStorage.getItem(STORAGE_KEY);
        } catch (e) {
            warn('通知记录无法读取: ' + (e && e.message));
            return [];
        }
        if (text === null) return [];
        if (text.length > MAX_STORED_CHARS) {
            warn('通知记录过大，已按空列表载入');
            return [];
        }
        let value;
        try {
            value = JSON.parse(text);
        } catch (e) {
            warn('通知记录已损坏，已按空列表载入');
            return [];
        }
        if (!Array.isArray(value)) {
            warn('通知记录格式无效，已按空列表载入');
            return [];
        }
        const records = value.map(storedRecord).filter(Boolean);
        if (records.length < value.length) {
            warn('通知记录中 ' + (value.length - records.length) + ' 条无效，已忽略');
        }
        // Stable, so entries of the same moment keep their stored order.
        records.sort(function (a, b) { return timeOf(b) - timeOf(a); });
        return records.slice(0, MAX_ENTRIES);
    }

    function ensureLoaded() {
        if (loaded) return;
        loaded = true;
        notifications.push.apply(notifications, readStored());
    }

    function save() {
        try {
            localStorage.setItem(STORAGE_KEY, JSON.stringify(notifications));
        } catch (e) {
            warn('通知记录保存失败: ' + (e && e.message));
        }
    }

    function findIndex(notifId) {
        ensureLoaded();
        return notifications.findIndex(function (n) { return n.id === notifId; });
    }

    function newId(now) {
        let id;
        do {
            id = 'notif_' + now + '_' + sequence;
            sequence += 1;
        } while (notifications.some(function (n) { return n.id === id; }));
        return id;
    }

    function textOf(value) {
        return value === undefined || value === null ? '' : String(value);
    }

    // ---- Counters and list ----

    const setText = window.ZEQ.view.setText;

    function updateNotificationStats() {
        ensureLoaded();
        const count = function (type) {
            return notifications.filter(function (n) { return n.type === type; }).length;
        };
        setText('notif-total', String(notifications.length));
        setText('notif-task', String(count('task')));
        setText('notif-earning', String(count('earning')));
        setText('notif-warning', String(count('warning')));
    }

    function formatTimeAgo(date) {
        const then = new Date(date);
        const seconds = Math.floor((Date.now() - then.getTime()) / 1000);
        if (seconds < 60) return '刚刚';
        if (seconds < 3600) return Math.floor(seconds / 60) + '分钟前';
        if (seconds < 86400) return Math.floor(seconds / 3600) + '小时前';
        if (seconds < 604800) return Math.floor(seconds / 86400) + '天前';
        return then.toLocaleDateString();
    }

    const element = window.ZEQ.view.element;

    function emptyState() {
        const box = element('div', 'notif-empty');
        box.appendChild(element('div', 'notif-empty-icon', '🔔'));
        box.appendChild(element('div', 'notif-empty-text', '暂无通知'));
        return box;
    }

    // Colours come from classes: rows drawn anew on every change would
    // otherwise each carry inline styles the engine keeps per element.
    function notificationRow(record) {
        const kind = KINDS[record.type];
        const row = element('div', 'notif-item' + (record.read ? '' : ' notif-unread'));
        row.dataset.id = record.id;
        row.addEventListener('click', function () { markAsRead(record.id); });

        row.appendChild(element('div', 'notif-icon notif-kind-' + record.type, kind.icon));

        const body = element('div', 'notif-body');
        const head = element('div', 'notif-head');
        head.appendChild(element('span', 'notif-kind notif-kind-' + record.type, kind.name));
        if (!record.read) head.appendChild(element('span', 'notif-dot'));
        body.appendChild(head);
        if (record.title) body.appendChild(element('div', 'notif-title', record.title));
        body.appendChild(element('div', 'notif-message', record.message));
        body.appendChild(element('div', 'notif-time', formatTimeAgo(record.time)));
        row.appendChild(body);

        const remove = element('button', 'notif-delete', '🗑️');
        remove.type = 'button';
        remove.title = '删除';
        remove.addEventListener('click', function (event) { deleteNotification(event, record.id); });
        row.appendChild(remove);
        return row;
    }

    function renderNotifications() {
        const container = document.getElementById('notifications-list');
        if (!container) return;
        ensureLoaded();
        const select = document.getElementById('notif-filter');
        const filter = select ? select.value : 'all';
        const shown = notifications.filter(function (n) {
            if (filter === 'all') return true;
            if (filter === 'unread') return !n.read;
            return n.type === filter;
        });
        const rows = shown.length === 0 ? [emptyState()] : shown.map(notificationRow);
        container.replaceChildren.apply(container, rows);
    }

    function refresh() {
        updateNotificationStats();
        renderNotifications();
    }

    // Once the tab redraws itself when it is opened (refreshWhenShown), an
    // entry that arrives while it is hidden only moves the counters: every
    // finished task would otherwise redraw up to 200 rows nobody sees.
    let drawnWhenShown = false;
    function refreshIfShown() {
        updateNotificationStats();
        const pane = document.getElementById('notifications-tab');
        if (drawnWhenShown && pane && !pane.classList.contains('active')) return;
        renderNotifications();
    }

    // ---- Actions ----

    function markAsRead(notifId) {
        const index = findIndex(notifId);
        if (index === -1) return;
        notifications[index].read = true;
        save();
        renderNotifications();
        updateNotificationStats();
    }

    function markAllRead() {
        ensureLoaded();
        notifications.forEach(function (n) { n.read = true; });
        save();
        renderNotifications();
        ZEQ.log.add('success', '✅ 所有通知已标记为已读');
    }

    function deleteNotification(event, notifId) {
        // The button sits inside the row: the row must not mark it read first.
        if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
        const index = findIndex(notifId);
        if (index === -1) return;
        notifications.splice(index, 1);
        save();
        updateNotificationStats();
        renderNotifications();
    }

    function clearAllNotifications() {
        if (!confirm('确定要清空所有通知吗？')) return;
        ensureLoaded();
        notifications.length = 0;
        save();
        updateNotificationStats();
        renderNotifications();
        ZEQ.log.add('info', '🗑️ 所有通知已清空');
    }

    // ---- Entries from the rest of the page ----

    // {type, title, message}: an unknown type is filed as a system notice.
    // Returns the stored entry, or null when it could not be added.
    function add(entry) {
        try {
            ensureLoaded();
            const given = entry && typeof entry === 'object' ? entry : { message: entry };
            const now = Date.now();
            const record = {
                id: newId(now),
                type: isKind(given.type) ? given.type : 'system',
                title: bounded(textOf(given.title), MAX_TITLE),
                message: bounded(textOf(given.message), MAX_MESSAGE),
                time: new Date(now).toISOString(),
                read: false
            };
            notifications.unshift(record);
            if (notifications.length > MAX_ENTRIES) notifications.length = MAX_ENTRIES;
            save();
            refreshIfShown();
            return record;
        } catch (e) {
            console.error('通知添加失败:', e);
            return null;
        }
    }

    // The service's reachability as the latency probe sees it. The first
    // outcome of a page load is where we start from; only a change after it
    // is news (a client started without a network says so on the island).
    let reachable = null;
    function networkStatus(ok) {
        const now = ok === true;
        const before = reachable;
        reachable = now;
        if (before === null || before === now) return;
        if (now) {
            add({ type: 'system', title: '网络恢复', message: '网络连接已恢复' });
        } else {
            add({ type: 'warning', title: '网络断开', message: '网络连接已断开' });
        }
    }

    // The account's total as the service reports it. A rise since the last
    // report of this page load is money booked in between; a fall (a
    // withdrawal) only moves the mark.
    let lastTotal = null;
    function earningsTotal(total) {
        const value = Number(total);
        if (!Number.isFinite(value)) return;
        const before = lastTotal;
        lastTotal = value;
        if (before === null || !(value > before)) return;
        const gained = value - before;
        // Below what four decimals can show is rounding, not money.
        if (gained < 0.00005) return;
        add({ type: 'earning', title: '收益到账', message: '+' + gained.toFixed(4) + ' ZEQ' });
    }

    // ---- Wiring ----

    function refreshWhenShown(pane) {
        drawnWhenShown = true;
        let shown = pane.classList.contains('active');
        new MutationObserver(function () {
            const now = pane.classList.contains('active');
            if (now && !shown) renderNotifications();
            shown = now;
        }).observe(pane, { attributes: true, attributeFilter: ['class'] });
        // Relative times age while the tab is looked at.
        setInterval(function () {
            if (pane.classList.contains('active')) renderNotifications();
        }, REFRESH_WHILE_SHOWN);
    }

    document.addEventListener('DOMContentLoaded', function () {
        const select = document.getElementById('notif-filter');
        if (select) select.addEventListener('change', renderNotifications);
        const pane = document.getElementById('notifications-tab');
        if (pane && typeof MutationObserver === 'function') refreshWhenShown(pane);
        refresh();
    });

    window.notifications = notifications;
    window.updateNotificationStats = updateNotificationStats;
    window.renderNotifications = renderNotifications;
    window.formatTimeAgo = formatTimeAgo;
    window.markAsRead = markAsRead;
    window.markAllRead = markAllRead;
    window.deleteNotification = deleteNotification;
    window.clearAllNotifications = clearAllNotifications;
    window.NotificationCenter = {
        add: add,
        networkStatus: networkStatus,
        earningsTotal: earningsTotal
    };
})();
