// Task history view: the node's finished tasks as the service reports them,
// with statistics, search, two filters and pages of 20 rows.
//
// The tasks view (task-renderer.js) publishes a formatDuration taking
// milliseconds and a viewTaskDetail taking a queue task under those global
// names, and page scripts rely on them. This view's own formatter (seconds)
// and detail action (record id) are published on window.TaskHistory instead,
// so neither view changes what the other draws.
(function () {
    'use strict';

    const HISTORY_PAGE_SIZE = 20;
    const FIRST_LOAD_DELAY = 2000;
    const TABLE_COLUMNS = 8;

    const TASK_TYPES = {
        image_processing: { name: '图像处理', icon: '🖼️' },
        data_analysis: { name: '数据分析', icon: '📊' },
        model_training: { name: '模型训练', icon: '🤖' },
        video_encoding: { name: '视频编码', icon: '🎬' },
        ai_inference: { name: 'AI推理', icon: '🧠' },
        compute: { name: '通用计算', icon: '⚙️' },
    };

    const STATUSES = {
        success: { name: '成功', icon: '✅' },
        failed: { name: '失败', icon: '❌' },
        timeout: { name: '超时', icon: '⏰' },
    };

    const fieldText = window.TaskFields.text;
    const fieldTime = window.TaskFields.time;
    const views = window.ZEQ.view;
    const el = views.element;
    const setText = views.setText;

    let taskHistory = [];
    let filteredHistory = [];
    let historyCurrentPage = 1;

    function own(table, key) {
        return typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);
    }

    function typeInfo(type) {
        return own(TASK_TYPES, type) ? TASK_TYPES[type] : TASK_TYPES.compute;
    }

    // A status the table does not know keeps the service's own word and is
    // treated as "not a success" everywhere: badge, earnings colour and the
    // failure count agree.
    function statusInfo(status) {
        if (own(STATUSES, status)) return { key: status, name: STATUSES[status].name, icon: STATUSES[status].icon };
        return { key: 'other', name: status, icon: '⏰' };
    }

    function generateTaskId() {
        return views.timeId('task');
    }

    function calculateDuration(start, end) {
        const from = fieldTime(start);
        const to = fieldTime(end);
        if (from === null || to === null || to < from) return 0;
        return Math.floor((to - from) / 1000);
    }

    function formatDateTime(iso) {
        const ms = fieldTime(iso);
        return ms === null ? '-' : views.shortDateTime(new Date(ms));
    }

    // Seconds as the history shows them. The service measures to a tenth of
    // a second, so a short task keeps its tenth rather than showing "-".
    function formatDuration(seconds) {
        if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '-';
        const tenths = Math.round(seconds * 10);
        const hours = Math.floor(tenths / 36000);
        const minutes = Math.floor((tenths % 36000) / 600);
        const secTenths = tenths % 600;
        const secs = secTenths % 10 === 0 ? String(secTenths / 10) : (secTenths / 10).toFixed(1);
        if (hours > 0) return hours + '小时' + minutes + '分';
        if (minutes > 0) return minutes + '分' + secs + '秒';
        return secs + '秒';
    }

    function earningsText(earnings) {
        return earnings === null ? '-' : '¥' + earnings;
    }

    function toRecord(item) {
        const startTime = fieldText(item.startTime) ?? fieldText(item.createdAt);
        const endTime = fieldText(item.endTime) ?? fieldText(item.completedAt);
        const duration = typeof item.duration === 'number' && Number.isFinite(item.duration) && item.duration >= 0
            ? item.duration
            : calculateDuration(startTime, endTime);
        const status = item.status === undefined || item.status === null ? 'success' : (fieldText(item.status) ?? '-');
        return {
            id: fieldText(item.id) ?? fieldText(item.taskId) ?? generateTaskId(),
            type: fieldText(item.type) ?? 'compute',
            status: status,
            startTime: startTime,
            endTime: endTime,
            duration: duration,
            earnings: fieldText(item.earnings),
            result: item.result === undefined ? null : item.result,
        };
    }

    // ---- Drawing ----

    function messageRow(text) {
        return views.messageRow(text, 'history-empty', TABLE_COLUMNS);
    }

    function historyRow(task) {
        const row = document.createElement('tr');
        const cell = function (child, className) {
            const td = el('td', className);
            td.appendChild(child);
            row.appendChild(td);
        };
        const type = typeInfo(task.type);
        const typeKey = own(TASK_TYPES, task.type) ? task.type : 'compute';
        const status = statusInfo(task.status);

        cell(el('span', 'history-id', task.id.substring(0, 16) + '...'));
        cell(el('span', 'history-type history-type-' + typeKey, type.icon + ' ' + type.name));
        cell(el('span', 'history-status history-status-' + status.key, status.icon + ' ' + status.name));
        cell(document.createTextNode(formatDateTime(task.startTime)));
        cell(document.createTextNode(formatDateTime(task.endTime)));
        cell(document.createTextNode(formatDuration(task.duration)));
        cell(el('span', 'history-earnings' + (task.status === 'success' ? ' history-earnings-success' : ''),
            earningsText(task.earnings)));
        const button = el('button', 'history-detail-btn', '查看详情');
        button.type = 'button';
        button.addEventListener('click', function () { viewTaskDetail(task.id); });
        cell(button);
        return row;
    }

    function totalPages() {
        return Math.ceil(filteredHistory.length / HISTORY_PAGE_SIZE);
    }

    function renderTaskHistory() {
        const body = document.getElementById('history-table-body');
        if (!body) return;
        const from = (historyCurrentPage - 1) * HISTORY_PAGE_SIZE;
        const shown = filteredHistory.slice(from, from + HISTORY_PAGE_SIZE);
        if (shown.length === 0) {
            body.replaceChildren(messageRow('暂无符合条件的任务记录'));
            return;
        }
        body.replaceChildren.apply(body, shown.map(historyRow));
        setText('history-current-page', String(historyCurrentPage));
        setText('history-total-pages', String(totalPages()));
    }

    function fieldValue(id) {
        const node = document.getElementById(id);
        return node ? node.value : '';
    }

    function applyHistoryFilters() {
        const search = fieldValue('history-search').toLowerCase();
        const status = fieldValue('history-filter-status') || 'all';
        const type = fieldValue('history-filter-type') || 'all';
        filteredHistory = taskHistory.filter(function (task) {
            const found = search === ''
                || task.id.toLowerCase().includes(search)
                || typeInfo(task.type).name.toLowerCase().includes(search);
            return found && (status === 'all' || status === task.status) && (type === 'all' || type === task.type);
        });
        historyCurrentPage = 1;
    }

    function updateHistoryStats() {
        let succeeded = 0;
        let earned = 0;
        let seconds = 0;
        taskHistory.forEach(function (task) {
            if (task.status === 'success') {
                succeeded += 1;
                const amount = Number(task.earnings);
                if (task.earnings !== null && Number.isFinite(amount)) earned += amount;
            }
            if (typeof task.duration === 'number') seconds += task.duration;
        });
        setText('history-success', String(succeeded));
        setText('history-failed', String(taskHistory.length - succeeded));
        setText('history-earnings', '¥' + earned.toFixed(2));
        setText('history-duration', formatDuration(seconds));
    }

    function showLoadFailure(message) {
        views.showStatus('history-load-error', message === null ? '' : '加载任务历史失败: ' + message);
    }

    // ---- Loading ----

    async function fetchHistory() {
        try {
            const reply = await ZEQ.api.callAPI('/compute/tasks/history');
            if (!reply || reply.success === false || !Array.isArray(reply.data)) {
                const said = reply && (fieldText(reply.error) ?? fieldText(reply.message));
                throw new Error(said || '服务未返回任务记录');
            }
            taskHistory = reply.data
                .filter(function (item) { return item !== null && typeof item === 'object'; })
                .map(toRecord);
            showLoadFailure(null);
            applyHistoryFilters();
            renderTaskHistory();
            updateHistoryStats();
        } catch (error) {
            // What the view last showed stays; it only says the refresh failed.
            const message = fieldText(error && error.message) ?? '未知错误';
            console.warn('加载任务历史失败:', message);
            showLoadFailure(message);
        }
    }

    // One request at a time: showing the tab while a load is on its way
    // (or pressing refresh) joins it rather than asking again.
    const fetchHistoryOnce = views.oneAtATime(fetchHistory);

    function loadTaskHistory() {
        if (!localStorage.getItem('token')) return Promise.resolve();
        return fetchHistoryOnce();
    }

    function refreshTaskHistory() {
        ZEQ.log.add('info', '正在刷新任务历史...');
        return loadTaskHistory();
    }

    function previousHistoryPage() {
        if (historyCurrentPage > 1) {
            historyCurrentPage -= 1;
            renderTaskHistory();
        }
    }

    function nextHistoryPage() {
        if (historyCurrentPage < totalPages()) {
            historyCurrentPage += 1;
            renderTaskHistory();
        }
    }

    function viewTaskDetail(id) {
        const task = taskHistory.find(function (record) { return record.id === id; });
        if (!task) return;
        const type = typeInfo(task.type);
        alert([
            '',
            '任务详情',
            '━'.repeat(20),
            '',
            '任务ID: ' + task.id,
            '类型: ' + type.icon + ' ' + type.name,
            '状态: ' + statusInfo(task.status).name,
            '',
            '开始时间: ' + formatDateTime(task.startTime),
            '完成时间: ' + formatDateTime(task.endTime),
            '总耗时: ' + formatDuration(task.duration),
            '',
            '收益: ' + earningsText(task.earnings),
            '    ',
        ].join('\n'));
    }

    // ---- Wiring ----

    function redrawFiltered() {
        applyHistoryFilters();
        renderTaskHistory();
    }

    document.addEventListener('DOMContentLoaded', function () {
        const search = document.getElementById('history-search');
        if (search) search.addEventListener('input', redrawFiltered);
        ['history-filter-status', 'history-filter-type'].forEach(function (id) {
            const select = document.getElementById(id);
            if (select) select.addEventListener('change', redrawFiltered);
        });
        // The tab loads whenever it is shown, whichever way it was opened.
        views.loadWhenShown('history-tab', loadTaskHistory);
        setTimeout(function () {
            if (localStorage.getItem('token')) loadTaskHistory();
        }, FIRST_LOAD_DELAY);
    });

    // Backups read the records through these names.
    Object.defineProperty(window, 'taskHistory', {
        configurable: true,
        get: function () { return taskHistory; },
    });
    Object.defineProperty(window, 'filteredHistory', {
        configurable: true,
        get: function () { return filteredHistory; },
    });
    Object.defineProperty(window, 'historyCurrentPage', {
        configurable: true,
        get: function () { return historyCurrentPage; },
    });
    window.historyPageSize = HISTORY_PAGE_SIZE;

    window.loadTaskHistory = loadTaskHistory;
    window.refreshTaskHistory = refreshTaskHistory;
    window.calculateDuration = calculateDuration;
    window.formatDateTime = formatDateTime;
    window.generateTaskId = generateTaskId;
    window.applyHistoryFilters = applyHistoryFilters;
    window.renderTaskHistory = renderTaskHistory;
    window.updateHistoryStats = updateHistoryStats;
    window.previousHistoryPage = previousHistoryPage;
    window.nextHistoryPage = nextHistoryPage;
    window.TaskHistory = {
        formatDuration: formatDuration,
        viewTaskDetail: viewTaskDetail,
    };
})();
