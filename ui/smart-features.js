// Task analytics, desktop notifications, assistant, shortcuts, search, templates and scheduling.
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
            return this.send('任务完成', {
                body: `任务 ${taskId} 已完成\n收益: ¥${earnings}`,
                tag: 'task-complete',
                action: function () { switchTab('tasks'); }
            });
        }

        notifyEarnings(amount) {
            return this.send('收益到账', {
                body: `+¥${amount} ZEQ Token`,
                tag: 'earnings',
                action: function () { switchTab('earnings'); }
            });
        }

        notifyWarning(message) {
            return this.send('⚠️ 警告', {
                body: message,
                tag: 'warning',
                requireInteraction: true
            });
        }
    }

    // ---- Shortcuts, search, templates, scheduled jobs, power saving,
    //      network monitor and backup ----
    //
    // These seven services come with the settings work. Each adds its class
    // above this line and its `create` in SERVICES below; the shortcut handler
    // is bound to the document's key presses and the network handlers to the
    // window's online/offline events right after the instances are created.

    // ---- Start-up ----

    // In the order of the start-up console lines. A service without `create`
    // is not built yet and gets no line: the console only reports what runs.
    const SERVICES = [
        { name: 'aiAssistant', label: 'AI助手', create: function () { return new AIAssistant(); } },
        { name: 'keyboardShortcuts', label: '快捷键系统', create: null },
        { name: 'globalSearch', label: '全局搜索', create: null },
        { name: 'dataAnalytics', label: '数据分析', create: function () { return new DataAnalytics(); } },
        { name: 'notificationManager', label: '通知管理', create: function () { return new NotificationManager(); } },
        { name: 'taskTemplates', label: '任务模板', create: null },
        { name: 'scheduledTasks', label: '定时任务', create: null },
        { name: 'powerSaving', label: '节能模式', create: null },
        { name: 'networkMonitor', label: '网络监控', create: null },
        { name: 'backupRestore', label: '备份恢复', create: null }
    ];

    window.AIAssistant = AIAssistant;
    window.DataAnalytics = DataAnalytics;
    window.NotificationManager = NotificationManager;

    const started = SERVICES.filter(function (service) { return service.create; });
    started.forEach(function (service) {
        window[service.name] = service.create();
    });

    console.log('✨ 智能功能模块已加载');
    started.forEach(function (service) {
        console.log(`• ${service.label}: ✅`);
    });
})();
