// Task queue and its record of waiting, running, completed and failed tasks,
// with the set of task modules offered to page scripts.
//
// Wrapped in a function so that the helper classes do not claim global names
// that another script may also want; what the page uses is published on window
// at the end.
(function () {
    'use strict';

    // The service names a task by id; fragment tasks may come without one.
    function taskKey(task) {
        return task.id || task.fragmentId;
    }

    function taskType(task) {
        return task.task_type || task.type;
    }

    // The service may put any JSON value in any field, so every field a view
    // or a log line shows goes through these. Longer texts are cut: a
    // cell or a log line is no place for a megabyte.
    const FIELD_TEXT_LIMIT = 200;

    // The text of a field, or null when it is not something to draw as text.
    function fieldText(value) {
        let text;
        if (typeof value === 'string') text = value;
        else if (typeof value === 'number' && Number.isFinite(value)) text = String(value);
        else return null;
        return text.length > FIELD_TEXT_LIMIT ? text.slice(0, FIELD_TEXT_LIMIT) + '…' : text;
    }

    // A field as it reads in a log line: an absent key still says undefined,
    // anything else that is not text says "-".
    function fieldLogText(value) {
        const text = fieldText(value);
        if (text !== null) return text;
        return value === undefined || value === null ? String(value) : '-';
    }

    // Milliseconds since the epoch of a time field, or null when it is no time.
    function fieldTime(value) {
        if (typeof value !== 'number' && typeof value !== 'string') return null;
        const ms = new Date(value).getTime();
        return Number.isFinite(ms) ? ms : null;
    }

    function sleep(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    // Removes and returns the first task of `list` with the given key.
    function takeByKey(list, key) {
        const index = list.findIndex(function (task) { return taskKey(task) === key; });
        return index === -1 ? undefined : list.splice(index, 1)[0];
    }

    // Finished tasks kept per list. A client left on for weeks must not hold
    // every task it ever ran (with its result); the table draws the newest
    // 100 finished, which these always hold, and the counters say how many
    // there were in all.
    const FINISHED_KEPT = 100;

    function keepNewest(list) {
        if (list.length > FINISHED_KEPT) list.splice(0, list.length - FINISHED_KEPT);
    }

    class TaskQueue {
        constructor() {
            this.queue = [];
            this.running = [];
            this.completed = [];
            this.failed = [];
            this.completedCount = 0;
            this.failedCount = 0;
            // The saved limit (settings-manager.js); a save also updates the live queue.
            this.maxConcurrent = window.clientSettings ? window.clientSettings.queueLimit() : 3;
        }

        // The key the moves look tasks up by; callers that move a task must
        // name it by the same key or the move finds nothing.
        static keyOf(task) {
            return taskKey(task);
        }

        // A task pulled twice is queued twice: the service decides what is handed
        // out, and the client runs whatever it was given.
        addTask(task) {
            task.status = 'waiting';
            task.addedTime = Date.now();
            this.queue.push(task);
        }

        getWaitingTasks() { return this.queue; }
        getRunningTasks() { return this.running; }
        // The newest finished tasks, oldest first; the counts below say how
        // many finished in all.
        getCompletedTasks() { return this.completed; }
        getFailedTasks() { return this.failed; }
        getCompletedCount() { return this.completedCount; }
        getFailedCount() { return this.failedCount; }

        getAllTasks() {
            const all = [];
            const lists = [
                ['running', this.running],
                ['waiting', this.queue],
                ['completed', this.completed],
                ['failed', this.failed],
            ];
            lists.forEach(function (entry) {
                entry[1].forEach(function (task) {
                    all.push(Object.assign({}, task, { category: entry[0] }));
                });
            });
            return all;
        }

        moveToRunning(key) {
            const task = takeByKey(this.queue, key);
            if (!task) return undefined;
            task.status = 'running';
            task.startTime = Date.now();
            this.running.push(task);
            return task;
        }

        moveToCompleted(key, result) {
            const task = takeByKey(this.running, key);
            if (!task) return undefined;
            task.status = 'completed';
            task.endTime = Date.now();
            task.result = result;
            this.completed.push(task);
            this.completedCount += 1;
            keepNewest(this.completed);
            return task;
        }

        moveToFailed(key, error) {
            const task = takeByKey(this.running, key);
            if (!task) return undefined;
            task.status = 'failed';
            task.endTime = Date.now();
            task.error = error;
            this.failed.push(task);
            this.failedCount += 1;
            keepNewest(this.failed);
            return task;
        }
    }

    class TaskPuller {
        constructor(apiCall, nodeId) {
            this.apiCall = apiCall;
            this.nodeId = nodeId;
            this.timer = null;
        }

        async pullTasks() {
            const response = await this.apiCall('/compute/tasks/pull?nodeId=' + this.nodeId);
            if (!response || !response.success) return [];
            const data = response.data;
            if (Array.isArray(data)) return data;
            if (data && Array.isArray(data.tasks)) return data.tasks;
            return [];
        }

        startAutoPull(callback, interval) {
            const self = this;
            const period = interval === undefined ? 30000 : interval;
            this.stopAutoPull();
            // Each pull catches its own failure so one bad reply does not end the timer.
            function pullOnce() {
                self.pullTasks().then(callback).catch(function (e) {
                    console.error('任务拉取失败:', e);
                });
            }
            pullOnce();
            this.timer = setInterval(pullOnce, period);
        }

        stopAutoPull() {
            if (this.timer !== null) {
                clearInterval(this.timer);
                this.timer = null;
            }
        }
    }

    // Simulated work by type: how long it takes and what it yields.
    const SIMULATED_WORK = {
        computation: function () { return { wait: 2000, result: { output: '计算完成', value: Math.random() * 100 } }; },
        data_processing: function () { return { wait: 1500, result: { processed: true, records: 1000 } }; },
        ai_inference: function () { return { wait: 3000, result: { prediction: 'result', confidence: 0.95 } }; },
    };

    function simulatedWork(type) {
        const make = SIMULATED_WORK[type];
        return make ? make() : { wait: 1000, result: { completed: true } };
    }

    class TaskExecutor {
        constructor(queue, apiCall) {
            this.queue = queue;
            this.apiCall = apiCall;
        }

        async executeTask(task) {
            const key = taskKey(task);
            try {
                this.queue.moveToRunning(key);
                const work = simulatedWork(taskType(task));
                await sleep(work.wait);
                const result = work.result;
                const response = await this.apiCall('/compute/tasks/result', 'POST', {
                    task_id: key,
                    result: { status: 'completed', result: result, execution_time: 2000 },
                });
                // A refused submission is not a finished task.
                if (!response || response.success !== true) throw new Error('结果提交失败');
                this.queue.moveToCompleted(key, result);
                return { success: true, result: result };
            } catch (e) {
                const message = e && e.message ? e.message : String(e);
                this.queue.moveToFailed(key, message);
                return { success: false, error: message };
            }
        }
    }

    class TaskProgressTracker {
        constructor() {
            this.tasks = new Map();
        }

        startTracking(key) {
            this.tasks.set(key, { start: Date.now(), progress: 0, status: 'running' });
        }

        updateProgress(key, percent) {
            const entry = this.tasks.get(key);
            if (entry) entry.progress = percent;
        }

        getProgress(key) {
            return this.tasks.get(key);
        }

        getElapsedTime(key) {
            const entry = this.tasks.get(key);
            return entry ? Date.now() - entry.start : 0;
        }
    }

    class TaskFilter {
        static filterByStatus(tasks, status) {
            if (status === 'all') return tasks.slice();
            return tasks.filter(function (task) { return task.status === status; });
        }

        static filterByType(tasks, type) {
            if (type === 'all') return tasks.slice();
            return tasks.filter(function (task) { return taskType(task) === type; });
        }

        static sortByTime(tasks, order) {
            const newestFirst = (order === undefined ? 'desc' : order) === 'desc';
            function time(task) { return task.startTime || task.addedTime || 0; }
            return tasks.sort(function (a, b) {
                return newestFirst ? time(b) - time(a) : time(a) - time(b);
            });
        }

        static search(tasks, keyword) {
            if (!keyword) return tasks.slice();
            const needle = String(keyword).toLowerCase();
            return tasks.filter(function (task) {
                return [task.id, task.task_type].some(function (value) {
                    const text = fieldText(value);
                    return text !== null && text.toLowerCase().includes(needle);
                });
            });
        }
    }

    class TaskStatistics {
        // The counts are of every task the queue has seen; the average time
        // and the types are of the tasks it still holds.
        static analyze(queue) {
            const running = queue.getRunningTasks();
            const waiting = queue.getWaitingTasks();
            const completed = queue.getCompletedTasks();
            const failed = queue.getFailedTasks();
            const completedCount = queue.getCompletedCount();
            const failedCount = queue.getFailedCount();
            const finished = completedCount + failedCount;

            let avgExecutionTime = 0;
            if (completed.length > 0) {
                const total = completed.reduce(function (sum, task) { return sum + (task.endTime - task.startTime); }, 0);
                avgExecutionTime = Math.round(total / completed.length / 1000);
            }

            // A type that is not text (an object whose conversion throws, say)
            // counts as unknown instead of failing the whole analysis.
            const byType = Object.create(null);
            [running, waiting, completed, failed].forEach(function (list) {
                list.forEach(function (task) {
                    const type = fieldText(taskType(task)) || 'unknown';
                    byType[type] = (byType[type] || 0) + 1;
                });
            });

            return {
                total: running.length + waiting.length + finished,
                running: running.length,
                waiting: waiting.length,
                completed: completedCount,
                failed: failedCount,
                successRate: finished === 0 ? 0 : (completedCount / finished * 100).toFixed(1),
                avgExecutionTime: avgExecutionTime,
                byType: byType,
            };
        }
    }

    // The rows of the detail window: label and value, all shown as text.
    function detailRows(task) {
        const start = task.startTime ? fieldTime(task.startTime) : null;
        const reward = fieldText(task.reward || '0.0000');
        const rows = [
            { label: '任务ID:', value: fieldText(task.id) ?? '-', className: 'task-detail-id' },
            { label: '类型:', value: fieldText(taskType(task)) ?? '-' },
            { label: '状态:', badge: task.status },
            { label: '开始时间:', value: start === null ? '-' : new Date(start).toLocaleString('zh-CN') },
            { label: '预计收益:', value: reward === null ? '-' : reward + ' ZEQ', className: 'task-detail-reward' },
        ];
        // Without this a failed task's window would not say why it failed.
        if (task.error) rows.push({ label: '错误信息:', value: fieldText(task.error) ?? '-', className: 'task-detail-error' });
        return rows;
    }

    function detailRow(row) {
        const line = document.createElement('div');
        line.className = 'task-detail-row';
        const label = document.createElement('span');
        label.className = 'task-detail-label';
        label.textContent = row.label;
        const value = document.createElement('span');
        if (row.badge !== undefined) {
            const status = fieldText(row.badge);
            value.className = status === null ? 'status-badge' : 'status-badge status-' + status;
            value.textContent = status ?? '-';
        } else {
            value.className = 'task-detail-value' + (row.className ? ' ' + row.className : '');
            value.textContent = row.value;
        }
        line.append(label, value);
        return line;
    }

    class TaskDetailViewer {
        static showDetail(task) {
            const overlay = document.createElement('div');
            overlay.className = 'task-detail-overlay';
            const card = document.createElement('div');
            card.className = 'dashboard-card task-detail-card';

            const heading = document.createElement('h3');
            heading.className = 'card-title';
            heading.textContent = '📋 任务详情';
            card.appendChild(heading);
            detailRows(task).forEach(function (row) { card.appendChild(detailRow(row)); });

            const close = document.createElement('button');
            close.type = 'button';
            close.className = 'btn btn-secondary task-detail-close';
            close.textContent = '关闭';
            close.addEventListener('click', function () { overlay.remove(); });
            card.appendChild(close);

            overlay.addEventListener('click', function (event) {
                if (event.target === overlay) overlay.remove();
            });
            overlay.appendChild(card);
            document.body.appendChild(overlay);
            return overlay;
        }
    }

    class TaskController {
        static pauseTask(key) { console.log('暂停任务:', key); }
        static resumeTask(key) { console.log('恢复任务:', key); }
        static retryTask(key) { console.log('重试任务:', key); }
        static cancelTask(key) { return confirm('确定要取消此任务吗？'); }
    }

    window.TaskModules = {
        TaskPuller: TaskPuller,
        TaskQueue: TaskQueue,
        TaskExecutor: TaskExecutor,
        TaskProgressTracker: TaskProgressTracker,
        TaskFilter: TaskFilter,
        TaskStatistics: TaskStatistics,
        TaskDetailViewer: TaskDetailViewer,
        TaskController: TaskController,
    };
    // The tasks view, the loop and the pull draw and log task fields through these.
    window.TaskFields = { text: fieldText, logText: fieldLogText, time: fieldTime };
    // The start-up code makes a fresh queue by this name, and the tasks view
    // opens its detail window through the viewer.
    window.TaskQueue = TaskQueue;
    window.TaskDetailViewer = TaskDetailViewer;
})();
