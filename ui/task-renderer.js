// Global task queue instance and the drawing of the tasks tab.
//
// The task history view keeps a formatDuration and a viewTaskDetail of its own
// under the same global names; this view holds on to its own through the
// enclosing function, so whichever script publishes last does not change
// what the tasks tab draws.
(function () {
    'use strict';

    // Finished tasks are kept for the life of the page so that every count stays
    // true, but the table draws only the newest of them: a long run must not make
    // each redraw slower.
    const FINISHED_ROWS_SHOWN = 100;
    // The waiting list is drawn the same way: its first tasks, with a note of
    // the rest, however long the queue grows.
    const WAITING_ROWS_SHOWN = 100;

    const fieldText = TaskFields.text;
    const fieldTime = TaskFields.time;

    // Each status's colours come from its pill class in the stylesheet: an
    // inline style on every pill of every redraw costs the host's engine
    // memory it keeps.
    const STATUS_LOOK = {
        running: { text: '运行中' },
        waiting: { text: '等待中' },
        completed: { text: '已完成' },
        failed: { text: '失败' },
    };

    // One formatter for every row: building a locale formatter per call costs
    // more than the rest of the row.
    const START_TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit' });

    const TABLE_COLUMNS = ['任务ID', '类型', '状态', '开始时间', '运行时长', '收益', '操作'];

    function formatDuration(ms) {
        if (typeof ms !== 'number' || !Number.isFinite(ms)) return '-';
        const seconds = Math.floor(ms / 1000);
        const minutes = Math.floor(seconds / 60);
        const hours = Math.floor(minutes / 60);
        if (hours > 0) return `${hours}小时${minutes % 60}分`;
        if (minutes > 0) return `${minutes}分${seconds % 60}秒`;
        return `${seconds}秒`;
    }

    const element = window.ZEQ.view.element;

    function shortId(id, length) {
        const text = fieldText(id);
        return text === null ? 'N/A' : text.substring(0, length);
    }

    function typeText(task) {
        return fieldText(task.task_type || task.type) ?? '-';
    }

    function rewardText(task) {
        const reward = fieldText(task.reward || '0.0000');
        return reward === null ? '-' : `${reward} ZEQ`;
    }

    function startTimeText(task) {
        const start = task.startTime ? fieldTime(task.startTime) : null;
        return start === null ? '-' : START_TIME_FORMAT.format(start);
    }

    // A finished task ran from its start to its end; a running one is still going.
    function runTimeText(task) {
        if (!task.startTime) return '-';
        const start = fieldTime(task.startTime);
        const end = task.endTime ? fieldTime(task.endTime) : Date.now();
        return start === null || end === null ? '-' : formatDuration(end - start);
    }

    // "Only the first/newest N of M" under a list that is drawn bounded.
    function boundNote(text) {
        return element('div', 'task-table-note', text);
    }

    function emptyNote(text) {
        return element('div', 'task-list-empty', text);
    }

    function statusPill(status) {
        const look = typeof status === 'string' && Object.prototype.hasOwnProperty.call(STATUS_LOOK, status)
            ? STATUS_LOOK[status] : null;
        const pill = element('span', 'task-status-pill', look ? look.text : fieldText(status) ?? '-');
        if (look) pill.classList.add('task-status-pill-' + status);
        return pill;
    }

    function viewTaskDetail(task) {
        let record = task;
        try {
            if (typeof record === 'string') record = JSON.parse(record);
            if (!record || typeof record !== 'object') throw new Error('不是任务记录');
        } catch (e) {
            ZEQ.log.add('ERROR', `无法打开任务详情: ${e.message}`);
            return;
        }
        TaskDetailViewer.showDetail(record);
    }

    function renderTaskRow(task) {
        const row = document.createElement('tr');
        const id = element('td', 'task-id-cell', `${shortId(task.id, 16)}...`);
        const type = element('td', null, fieldText(task.task_type || task.type || '未知') ?? '-');
        const status = element('td');
        status.appendChild(statusPill(task.status));
        const start = element('td', null, startTimeText(task));
        const runTime = element('td', null, runTimeText(task));
        const reward = element('td', 'task-reward-cell', rewardText(task));
        const action = element('td');
        const view = element('button', 'task-view-btn', '查看');
        view.type = 'button';
        view.addEventListener('click', function () { viewTaskDetail(task); });
        action.appendChild(view);
        row.append(id, type, status, start, runTime, reward, action);
        return row;
    }

    function renderTaskTable(tasks, containerId) {
        const container = document.getElementById(containerId);
        if (!container) return;
        if (tasks.length === 0) {
            const empty = element('div', 'task-table-empty');
            empty.append(element('div', 'task-table-empty-icon', '📭'), element('div', null, '暂无任务'));
            container.replaceChildren(empty);
            return;
        }
        const table = element('table', 'task-table');
        const head = document.createElement('thead');
        const headRow = document.createElement('tr');
        TABLE_COLUMNS.forEach(function (title) { headRow.appendChild(element('th', null, title)); });
        head.appendChild(headRow);
        const body = document.createElement('tbody');
        tasks.forEach(function (task) { body.appendChild(renderTaskRow(task)); });
        table.append(head, body);
        container.replaceChildren(table);
    }

    function renderRunningTasks(tasks) {
        const container = document.getElementById('running-tasks-list');
        if (!container) return;
        if (tasks.length === 0) {
            container.replaceChildren(emptyNote('暂无运行中的任务'));
            return;
        }
        container.replaceChildren.apply(container, tasks.map(function (task) {
            const card = element('div', 'task-running-card');
            const info = element('div', 'task-running-info');
            info.append(
                element('div', 'task-running-title', `${typeText(task)} #${shortId(task.id, 8)}`),
                element('div', 'task-running-time', `运行时长: ${runTimeText(task)}`),
            );
            const bar = element('div', 'task-progress');
            const fill = element('div', 'task-progress-fill');
            // No progress is reported on this route; the bar only shows activity.
            fill.style.width = `${Math.random() * 100}%`;
            bar.appendChild(fill);
            card.append(info, bar);
            return card;
        }));
    }

    function renderWaitingTasks(tasks) {
        const container = document.getElementById('waiting-tasks-list');
        if (!container) return;
        if (tasks.length === 0) {
            container.replaceChildren(emptyNote('暂无等待中的任务'));
            return;
        }
        const rows = tasks.slice(0, WAITING_ROWS_SHOWN).map(function (task, index) {
            const row = element('div', 'task-waiting-row');
            const info = element('div', 'task-waiting-info');
            info.append(
                element('span', 'task-waiting-position', `队列位置: ${index + 1}`),
                element('span', null, `${typeText(task)} #${shortId(task.id, 8)}`),
            );
            row.append(info, element('div', 'task-waiting-reward', `预计收益: ${rewardText(task)}`));
            return row;
        });
        if (tasks.length > WAITING_ROWS_SHOWN) {
            rows.push(boundNote(`仅显示前 ${WAITING_ROWS_SHOWN} 个等待中的任务（共 ${tasks.length} 个）`));
        }
        container.replaceChildren.apply(container, rows);
    }

    function readFilter() {
        const select = document.getElementById('task-filter');
        const search = document.getElementById('task-search');
        return {
            status: select && select.value ? select.value : 'all',
            keyword: search ? search.value.trim() : '',
        };
    }

    // The newest finished tasks that pass `keep`, newest first, at most `limit`
    // of them, and how many passed in all. Both lists hold tasks in the order
    // they finished, so walking them from the end merges them by end time.
    // Without a search every task passes: the walk stops at the limit and the
    // count is `total`, which also covers tasks the queue no longer holds.
    function newestFinished(completed, failed, keep, limit, searching, total) {
        const rows = [];
        let matched = 0;
        let i = completed.length - 1;
        let j = failed.length - 1;
        while ((i >= 0 || j >= 0) && (searching || rows.length < limit)) {
            const takeCompleted = j < 0 || (i >= 0 && completed[i].endTime >= failed[j].endTime);
            const task = takeCompleted ? completed[i--] : failed[j--];
            if (!keep(task)) continue;
            matched += 1;
            if (rows.length < limit) rows.push(task);
        }
        return { rows: rows, matched: searching ? matched : total };
    }

    // The first waiting tasks that pass `keep`, at most `limit` of them, and how
    // many passed in all. Without a search every task passes.
    function firstWaiting(waiting, keep, limit, searching) {
        if (!searching) return { rows: waiting.slice(0, limit), matched: waiting.length };
        const rows = [];
        let matched = 0;
        waiting.forEach(function (task) {
            if (!keep(task)) return;
            matched += 1;
            if (rows.length < limit) rows.push(task);
        });
        return { rows: rows, matched: matched };
    }

    // Rows of the task table: running, then the first waiting, then the newest finished.
    function tableRows(queue) {
        const filter = readFilter();
        const shows = function (status) { return filter.status === 'all' || filter.status === status; };
        const keep = function (task) {
            return !filter.keyword || TaskModules.TaskFilter.search([task], filter.keyword).length === 1;
        };
        const none = [];
        const searching = filter.keyword !== '';
        const waiting = firstWaiting(shows('waiting') ? queue.getWaitingTasks() : none, keep, WAITING_ROWS_SHOWN, searching);
        const finished = newestFinished(
            shows('completed') ? queue.getCompletedTasks() : none,
            shows('failed') ? queue.getFailedTasks() : none,
            keep, FINISHED_ROWS_SHOWN, searching,
            (shows('completed') ? queue.getCompletedCount() : 0) + (shows('failed') ? queue.getFailedCount() : 0));
        const tasks = [].concat(
            shows('running') ? queue.getRunningTasks().filter(keep) : none,
            waiting.rows,
            finished.rows);
        return { tasks: tasks, waiting: waiting, finished: finished };
    }

    function setCount(id, value) {
        const target = document.getElementById(id);
        if (target) target.textContent = String(value);
    }

    function updateTaskDisplay() {
        const queue = window.globalTaskQueue;
        if (!queue) return;
        setCount('running-count', queue.getRunningTasks().length);
        setCount('waiting-count', queue.getWaitingTasks().length);
        setCount('completed-count', queue.getCompletedCount());
        setCount('failed-count', queue.getFailedCount());
        renderRunningTasks(queue.getRunningTasks());
        renderWaitingTasks(queue.getWaitingTasks());

        const rows = tableRows(queue);
        renderTaskTable(rows.tasks, 'all-tasks-table');
        const container = document.getElementById('all-tasks-table');
        if (!container) return;
        if (rows.waiting.matched > rows.waiting.rows.length) {
            container.appendChild(boundNote(`仅显示前 ${WAITING_ROWS_SHOWN} 个等待中的任务（共 ${rows.waiting.matched} 个）`));
        }
        if (rows.finished.matched > rows.finished.rows.length) {
            container.appendChild(boundNote(`仅显示最近 ${FINISHED_ROWS_SHOWN} 个已结束的任务（共 ${rows.finished.matched} 个）`));
        }
    }

    function refreshTaskList() {
        updateTaskDisplay();
        ZEQ.log.add('INFO', '任务列表已刷新');
    }

    window.formatDuration = formatDuration;
    window.viewTaskDetail = viewTaskDetail;
    window.renderTaskRow = renderTaskRow;
    window.renderTaskTable = renderTaskTable;
    window.renderRunningTasks = renderRunningTasks;
    window.renderWaitingTasks = renderWaitingTasks;
    window.updateTaskDisplay = updateTaskDisplay;
    window.refreshTaskList = refreshTaskList;

    window.globalTaskQueue = new TaskQueue();
})();
