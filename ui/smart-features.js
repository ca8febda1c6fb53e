// Task analytics, desktop notifications, assistant, shortcuts, search, templates,
// scheduled jobs, power saving, the network monitor and the full backup.
//
// Everything lives inside this function so that none of its names can clash
// with another classic script of the page; what other scripts use is published
// on window at the bottom.
(function () {
    'use strict';

    const DAY_MS = 86400000;
    const MAX_TASK_METRICS = 1000;

    // The bundle carries no /icon.png or /badge.png; the client's own mark
    // stands in for both (an SVG, which the host serves with its image type).
    const NOTIFICATION_ICON = '/assets/dorvan.svg';

    // ---- Assistant ----

    const DIAGNOSES = {
        high_cpu: {
            problem: 'CPU使用率过高',
            causes: ['并发任务过多', '后台程序占用', '任务类型不匹配'],
            solutions: ['降低并发数', '关闭其他程序', '调整任务优先级']
        },
        network_slow: {
            problem: '网络速度慢',
            causes: ['网络拥塞', '服务器负载高', '本地网络问题'],
            solutions: ['切换网络', '等待高峰期过去', '联系网络运营商']
        },
        task_failed: {
            problem: '任务执行失败',
            causes: ['任务数据损坏', '资源不足', '超时'],
            solutions: ['重试任务', '增加资源', '联系技术支持']
        }
    };

    const UNKNOWN_DIAGNOSIS = {
        problem: '未知问题',
        causes: ['需要进一步分析'],
        solutions: ['查看日志', '运行诊断', '联系客服']
    };

    function copyDiagnosis(diagnosis) {
        return {
            problem: diagnosis.problem,
            causes: diagnosis.causes.slice(),
            solutions: diagnosis.solutions.slice()
        };
    }

    class AIAssistant {
        // The rules are fixed; each one that matches adds its suggestion, in
        // this order. `action` names what a later view could do; nothing acts on it.
        async getSuggestions(context = {}) {
            const suggestions = [];
            if (context.type === 'task') {
                suggestions.push({
                    type: 'task',
                    title: '推荐高收益任务',
                    description: '图像处理任务平均收益较高，建议优先执行',
                    action: 'switch_to_image_processing'
                });
            }
            if (context.cpuUsage > 80) {
                suggestions.push({
                    type: 'optimization',
                    title: 'CPU使用率过高',
                    description: '建议降低并发任务数或启用节能模式',
                    action: 'reduce_concurrent_tasks'
                });
            }
            if (context.type === 'earnings') {
                suggestions.push({
                    type: 'earnings',
                    title: '收益优化建议',
                    description: '推荐好友可获得额外10%佣金',
                    action: 'open_referral_page'
                });
            }
            return suggestions;
        }

        // A copy, so a caller that edits the answer does not change the table.
        async diagnoseIssue(issue) {
            const known = Object.prototype.hasOwnProperty.call(DIAGNOSES, issue);
            return copyDiagnosis(known ? DIAGNOSES[issue] : UNKNOWN_DIAGNOSIS);
        }
    }

    // ---- Task analytics ----

    const PERIOD_MS = { day: DAY_MS, week: 7 * DAY_MS, month: 30 * DAY_MS };

    class DataAnalytics {
        constructor() {
            // Oldest first; only the newest MAX_TASK_METRICS are kept so a
            // client that runs for weeks does not grow without bound.
            this.metrics = { tasks: [] };
        }

        // Only the fields the statistics read are kept: a caller's whole
        // result object would otherwise stay alive with its metric.
        recordTaskMetric(metric) {
            const tasks = this.metrics.tasks;
            tasks.push({
                id: metric.id,
                type: metric.type,
                duration: metric.duration,
                earnings: metric.earnings,
                status: metric.status,
                timestamp: Date.now()
            });
            if (tasks.length > MAX_TASK_METRICS) {
                tasks.splice(0, tasks.length - MAX_TASK_METRICS);
            }
        }

        // Any period other than week or month counts one day.
        getTaskStats(period) {
            const windowMs = Object.prototype.hasOwnProperty.call(PERIOD_MS, period) ? PERIOD_MS[period] : PERIOD_MS.day;
            const now = Date.now();
            const recent = this.metrics.tasks.filter(function (m) { return now - m.timestamp < windowMs; });
            const totalDuration = recent.reduce(function (sum, m) { return sum + m.duration; }, 0);
            return {
                total: recent.length,
                success: recent.filter(function (m) { return m.status === 'success'; }).length,
                failed: recent.filter(function (m) { return m.status === 'failed'; }).length,
                avgDuration: recent.length ? totalDuration / recent.length : 0,
                totalEarnings: recent.reduce(function (sum, m) { return sum + parseFloat(m.earnings); }, 0)
            };
        }

        // One entry per local calendar day, oldest first and today last; days
        // without tasks are listed with nothing earned.
        getEarningsTrend(days = 7) {
            const today = new Date();
            const trend = [];
            for (let back = days - 1; back >= 0; back--) {
                // Built from the calendar date rather than by subtracting whole
                // days, so every start is a local midnight.
                const start = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back).getTime();
                const end = start + DAY_MS;
                const inDay = this.metrics.tasks.filter(function (m) { return m.timestamp >= start && m.timestamp < end; });
                trend.push({
                    date: new Date(start).toLocaleDateString(),
                    earnings: inDay.reduce(function (sum, m) { return sum + parseFloat(m.earnings); }, 0),
                    tasks: inDay.length
                });
            }
            return trend;
        }
    }

    // ---- Desktop notifications ----

    function notificationsSupported() {
        return typeof window.Notification === 'function';
    }

    // The saved notification settings (settings-manager.js): kind "task",
    // "earning" or "error".
    function notificationWanted(kind) {
        return !window.clientSettings || window.clientSettings.notifies(kind);
    }

    class NotificationManager {
        constructor() {
            this.permission = 'default';
            this.requestPermission();
        }

        // The answer becomes the permission. A platform without notifications
        // keeps "default"; a request that fails is treated as no answer.
        async requestPermission() {
            if (!notificationsSupported()) {
                return this.permission;
            }
            // An answer already on record (the host grants its own page up front)
            // is kept: a new request needs a user gesture, and one made at load
            // without it is answered "denied" whatever was granted.
            const decided = window.Notification.permission;
            if (decided === 'granted' || decided === 'denied') {
                this.permission = decided;
                return this.permission;
            }
            try {
                this.permission = await window.Notification.requestPermission();
            } catch (error) {
                console.warn('通知权限请求失败:', error && error.message);
            }
            return this.permission;
        }

        // Options may replace the icon and badge; `action` is ours, run on click
        // after the window has been brought forward.
        send(title, options = {}) {
            if (this.permission !== 'granted') {
                console.log('通知权限未授予');
                return null;
            }
            const { action, ...shown } = options;
            let notification;
            try {
                notification = new window.Notification(title, Object.assign({ icon: NOTIFICATION_ICON, badge: NOTIFICATION_ICON }, shown));
            } catch (error) {
                // A notification is feedback only: one the platform refuses must
                // not fail the task that announced itself.
                console.warn('通知显示失败:', error && error.message);
                return null;
            }
            notification.addEventListener('click', function () {
                window.focus();
                if (typeof action === 'function') {
                    action();
                }
            });
            return notification;
        }

        notifyTaskComplete(taskId, earnings) {
            if (!notificationWanted('task')) return null;
            return this.send('任务完成', {
                body: `任务 ${taskId} 已完成\n收益: ¥${earnings}`,
                tag: 'task-complete',
                action: function () { switchTab('tasks'); }
            });
        }

        notifyEarnings(amount) {
            if (!notificationWanted('earning')) return null;
            return this.send('收益到账', {
                body: `+¥${amount} ZEQ Token`,
                tag: 'earnings',
                action: function () { switchTab('earnings'); }
            });
        }

        notifyWarning(message) {
            if (!notificationWanted('error')) return null;
            return this.send('⚠️ 警告', {
                body: message,
                tag: 'warning',
                requireInteraction: true
            });
        }
    }

    // ---- Shared by the services below ----

    function log(level, message) {
        ZEQ.log.add(level, message);
    }

    function messageOf(error) {
        return error && error.message !== undefined ? error.message : String(error);
    }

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

    // ---- Task templates ----

    const BUILT_IN_TEMPLATES = [
        { id: 'image_processing', name: '图像处理', type: 'image_processing', estimatedDuration: 180, estimatedRevenue: 0.5, requirements: { cpu: 4, memory: 2048 } },
        { id: 'data_analysis', name: '数据分析', type: 'data_analysis', estimatedDuration: 300, estimatedRevenue: 0.8, requirements: { cpu: 8, memory: 4096 } },
        { id: 'ai_inference', name: 'AI推理', type: 'ai_inference', estimatedDuration: 240, estimatedRevenue: 1.2, requirements: { cpu: 8, memory: 8192, gpu: true } }
    ];

    class TaskTemplateSystem {
        constructor() {
            this.templates = new Map();
            BUILT_IN_TEMPLATES.forEach((template) => {
                this.templates.set(template.id, Object.assign({}, template, { requirements: Object.assign({}, template.requirements) }));
            });
        }

        createTemplate(template) {
            this.templates.set(template.id, template);
            log('success', `✅ 模板 "${template.name}" 已创建`);
            return template;
        }

        getTemplate(id) {
            return this.templates.has(id) ? this.templates.get(id) : null;
        }

        getAllTemplates() {
            return Array.from(this.templates.values());
        }

        createTaskFromTemplate(templateId, extra = {}) {
            const template = this.getTemplate(templateId);
            if (!template) {
                return null;
            }
            return Object.assign({}, template, extra, {
                id: `task_${Date.now()}_${Math.random().toString(36).slice(2, 11)}`,
                createdAt: new Date().toISOString()
            });
        }
    }

    // ---- Scheduled jobs ----

    const MINUTE_MS = 60000;
    // A browser timer longer than this fires at once; longer waits are
    // taken in steps of it.
    const LONGEST_TIMER_MS = 2147483647;
    const EVERY_N_MINUTES = /^\*\/(\d+) \* \* \* \*$/;

    function jobText(prefix, job, ending) {
        return `${prefix} "${job.name}" ${ending}`;
    }

    class ScheduledTasksSystem {
        constructor() {
            this.scheduledTasks = new Map();
            this.timers = new Map();
            // Two jobs made in the same millisecond still get ids of their own.
            this.created = 0;
        }

        schedule(name, cronExpression, callback) {
            this.created += 1;
            const id = `scheduled_${Date.now()}_${this.created}`;
            const job = {
                id: id,
                name: name,
                cronExpression: cronExpression,
                callback: callback,
                nextRun: this.calculateNextRun(cronExpression),
                enabled: true
            };
            this.scheduledTasks.set(id, job);
            this.startTask(id);
            log('success', jobText('⏰ 定时任务', job, '已添加'));
            return id;
        }

        // Only "every N minutes" is understood; anything else runs every minute.
        calculateNextRun(cronExpression) {
            const match = EVERY_N_MINUTES.exec(String(cronExpression));
            const minutes = match ? parseInt(match[1], 10) : 0;
            return Date.now() + (minutes > 0 ? minutes * MINUTE_MS : MINUTE_MS);
        }

        startTask(id) {
            const job = this.scheduledTasks.get(id);
            if (!job) {
                return;
            }
            job.enabled = true;
            this.arm(job);
        }

        arm(job) {
            clearTimeout(this.timers.get(job.id));
            const wait = Math.min(Math.max(job.nextRun - Date.now(), 0), LONGEST_TIMER_MS);
            this.timers.set(job.id, setTimeout(() => this.fire(job.id), wait));
        }

        fire(id) {
            this.timers.delete(id);
            const job = this.scheduledTasks.get(id);
            if (!job || !job.enabled) {
                return;
            }
            if (Date.now() < job.nextRun) {
                this.arm(job);
                return;
            }
            try {
                job.callback();
                log('info', jobText('⏰ 定时任务', job, '已执行'));
            } catch (error) {
                log('error', jobText('❌ 定时任务', job, `执行失败: ${messageOf(error)}`));
            }
            // A callback may have removed or stopped its own job.
            if (this.scheduledTasks.get(id) === job && job.enabled) {
                job.nextRun = this.calculateNextRun(job.cronExpression);
                this.arm(job);
            }
        }

        stopTask(id) {
            const job = this.scheduledTasks.get(id);
            if (!job) {
                return;
            }
            job.enabled = false;
            clearTimeout(this.timers.get(id));
            this.timers.delete(id);
            log('info', jobText('⏸️ 定时任务', job, '已停止'));
        }

        removeTask(id) {
            if (!this.scheduledTasks.has(id)) {
                return;
            }
            this.stopTask(id);
            this.scheduledTasks.delete(id);
            log('info', '🗑️ 定时任务已删除');
        }
    }

    // ---- Power saving ----

    const NORMAL_PERIOD_MS = 30000;
    const SAVING_PERIOD_MS = 60000;

    // The automation service reads its periods when it starts its timers;
    // restarting them makes a change count now rather than after a reload.
    function applyAutomationPeriods(periodMs) {
        const config = ZEQ.api.config;
        config.HEARTBEAT_INTERVAL = periodMs;
        config.TASK_PULL_INTERVAL = periodMs;
        const automation = window.automationService;
        if (automation && typeof automation.restartTimers === 'function') {
            automation.restartTimers();
        }
    }

    // With power saving on and the machine on battery, no new task starts:
    // the tasks wait where they are (nothing is dropped) and start when mains
    // power is back or power saving is turned off. The host is asked at most
    // every 30 s; the switch itself is looked at every second while held.
    const POWER_POLL_MS = 30000;
    const HOLD_CHECK_MS = 1000;

    function hostBridge() {
        const bridge = window.__ZEQ__;
        return bridge && typeof bridge.invoke === 'function' ? bridge : null;
    }

    class PowerSavingMode {
        constructor() {
            this.enabled = false;
            this.power = { onBattery: false, askedAt: null, asking: null, hold: null };
        }

        // Resolves when a new task may start: at once, unless power saving is
        // on and the host says the machine runs on battery.
        async whenMayStart() {
            if (this.power.hold) return this.power.hold;
            const bridge = hostBridge();
            if (!this.enabled || !bridge) return undefined;
            if (!(await this.onBattery(bridge))) return undefined;
            if (!this.power.hold) this.power.hold = this.holdWhileOnBattery();
            return this.power.hold;
        }

        holdsNewWork() {
            return this.power.hold !== null;
        }

        // Whether the host last said the machine runs on battery; a state it
        // cannot tell (or a failed question) never holds work back.
        onBattery(bridge) {
            const power = this.power;
            if (power.asking) return power.asking;
            const now = performance.now();
            if (power.askedAt !== null && now - power.askedAt < POWER_POLL_MS) return Promise.resolve(power.onBattery);
            power.askedAt = now;
            // A host that throws instead of rejecting is met the same way.
            power.asking = new Promise(function (resolve) {
                resolve(bridge.invoke('get_power_state', {}));
            }).then(function (state) {
                return Boolean(state) && typeof state === 'object' && state.known === true && state.onBattery === true;
            }, function (e) {
                console.error('get_power_state 失败:', e);
                return false;
            }).then(function (battery) {
                power.onBattery = battery;
                power.asking = null;
                return battery;
            });
            return power.asking;
        }

        async holdWhileOnBattery() {
            log('warn', '🔋 使用电池供电，节能模式暂停新任务');
            for (;;) {
                await new Promise(function (resolve) { setTimeout(resolve, HOLD_CHECK_MS); });
                const bridge = hostBridge();
                if (!this.enabled || !bridge) {
                    log('info', '▶️ 节能模式已关闭，恢复执行新任务');
                    break;
                }
                if (!(await this.onBattery(bridge))) {
                    log('info', '🔌 已接通电源，恢复执行新任务');
                    break;
                }
            }
            this.power.hold = null;
        }

        enable() {
            if (this.enabled) {
                return;
            }
            this.enabled = true;
            applyAutomationPeriods(SAVING_PERIOD_MS);
            log('info', '🌿 节能模式已启用');
            sendNotice('节能模式', '已启用节能模式，降低资源消耗');
        }

        disable() {
            if (!this.enabled) {
                return;
            }
            this.enabled = false;
            applyAutomationPeriods(NORMAL_PERIOD_MS);
            log('info', '⚡ 节能模式已禁用');
        }

        toggle() {
            if (this.enabled) {
                this.disable();
            } else {
                this.enable();
            }
        }
    }

    function sendNotice(title, body) {
        const notifier = window.notificationManager;
        if (notifier && typeof notifier.send === 'function') {
            notifier.send(title, { body: body });
        }
    }

    // ---- Network monitor ----

    const SPEED_PROBE_TIMEOUT_MS = 10000;

    function serviceBase() {
        return ZEQ.api.serviceAddress(ZEQ.api.DEFAULT_SERVICE_URL);
    }

    // Every figure here is measured: the platform's own on-line state and
    // the round trip of a request to the service. Nothing measures a
    // transfer rate, so `speed` says so by staying null.
    class NetworkMonitor {
        constructor() {
            this.online = navigator.onLine;
            this.latency = null;
            this.speed = null;
        }

        handleOnline() {
            this.online = true;
            log('success', '🌐 网络已连接');
            sendNotice('网络恢复', '网络连接已恢复');
        }

        handleOffline() {
            this.online = false;
            log('warn', '⚠️ 网络已断开');
            sendNotice('网络断开', '网络连接已断开');
        }

        async measureSpeed() {
            const start = performance.now();
            try {
                await ZEQ.api.fetchWithin(serviceBase() + '/system/status', { method: 'HEAD', cache: 'no-store' }, SPEED_PROBE_TIMEOUT_MS);
                this.latency = performance.now() - start;
                return this.latency;
            } catch (error) {
                return null;
            }
        }

        getStatus() {
            return { online: this.online, latency: this.latency, speed: this.speed };
        }
    }

    // ---- Backup ----

    const DAY_OF_BACKUPS_MS = 86400000;

    function listOrEmpty(value) {
        return Array.isArray(value) ? value.slice() : [];
    }

    function recordOrNull(value) {
        return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    }

    function offerJsonDownload(value, fileName) {
        offerDownload(JSON.stringify(value, null, 2), fileName, 'application/json');
    }

    // What the views hold now, as they publish it: the wallet, referral and
    // history scripts keep the service's last answers; the sign-in token and
    // the user record stay out of the file.
    class BackupRestoreSystem {
        constructor() {
            this.autoBackupTimer = null;
        }

        createFullBackup() {
            const audit = window.auditService;
            return {
                version: '1.0.0',
                timestamp: new Date().toISOString(),
                data: {
                    settings: typeof window.collectAllSettings === 'function' ? window.collectAllSettings() : null,
                    logs: listOrEmpty(ZEQ.log.entries),
                    taskHistory: listOrEmpty(window.taskHistory),
                    walletData: recordOrNull(window.walletData),
                    referralData: recordOrNull(window.referralData),
                    auditLogs: listOrEmpty(audit && audit.auditLogs),
                    nodeId: localStorage.getItem('nodeId')
                }
            };
        }

        exportBackup() {
            const backup = this.createFullBackup();
            offerJsonDownload(backup, `zeq-backup-${Date.now()}.json`);
            log('success', '💾 完整备份已导出');
            return backup;
        }

        enableAutoBackup(interval = DAY_OF_BACKUPS_MS) {
            if (this.autoBackupTimer !== null) {
                return;
            }
            this.autoBackupTimer = setInterval(() => {
                try {
                    this.exportBackup();
                    log('info', '💾 自动备份已完成');
                } catch (error) {
                    log('error', '❌ 自动备份失败: ' + messageOf(error));
                }
            }, interval);
            log('success', '✅ 自动备份已启用');
        }

        disableAutoBackup() {
            clearInterval(this.autoBackupTimer);
            this.autoBackupTimer = null;
            log('info', '⏸️ 自动备份已禁用');
        }
    }

    // ---- Start-up ----

    // In the order of the start-up console lines.
    const SERVICES = [
        { name: 'aiAssistant', label: 'AI助手', create: function () { return new AIAssistant(); } },
        { name: 'keyboardShortcuts', label: '快捷键系统', create: function () { return new KeyboardShortcuts(); } },
        { name: 'globalSearch', label: '全局搜索', create: function () { return new GlobalSearch(); } },
        { name: 'dataAnalytics', label: '数据分析', create: function () { return new DataAnalytics(); } },
        { name: 'notificationManager', label: '通知管理', create: function () { return new NotificationManager(); } },
        { name: 'taskTemplates', label: '任务模板', create: function () { return new TaskTemplateSystem(); } },
        { name: 'scheduledTasks', label: '定时任务', create: function () { return new ScheduledTasksSystem(); } },
        { name: 'powerSaving', label: '节能模式', create: function () { return new PowerSavingMode(); } },
        { name: 'networkMonitor', label: '网络监控', create: function () { return new NetworkMonitor(); } },
        { name: 'backupRestore', label: '备份恢复', create: function () { return new BackupRestoreSystem(); } }
    ];

    Object.assign(window, {
        AIAssistant: AIAssistant,
        DataAnalytics: DataAnalytics,
        NotificationManager: NotificationManager,
        KeyboardShortcuts: KeyboardShortcuts,
        GlobalSearch: GlobalSearch,
        TaskTemplateSystem: TaskTemplateSystem,
        ScheduledTasksSystem: ScheduledTasksSystem,
        PowerSavingMode: PowerSavingMode,
        NetworkMonitor: NetworkMonitor,
        BackupRestoreSystem: BackupRestoreSystem
    });

    SERVICES.forEach(function (service) {
        window[service.name] = service.create();
    });

    // Looked up on every event, so a test or a later script that replaces
    // an instance is the one that answers.
    document.addEventListener('keydown', function (event) {
        window.keyboardShortcuts.handleKeyPress(event);
    });
    window.addEventListener('online', function () { window.networkMonitor.handleOnline(); });
    window.addEventListener('offline', function () { window.networkMonitor.handleOffline(); });

    console.log('✨ 智能功能模块已加载');
    SERVICES.forEach(function (service) {
        console.log(`• ${service.label}: ✅`);
    });
})();
