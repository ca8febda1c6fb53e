// Task analytics: the metrics of the tasks this page ran, their statistics
// over a period and the earnings trend by local day.
window.ZEQ = window.ZEQ || {};
window.ZEQ.analytics = (function (ZEQ) {
    'use strict';

    const DAY_MS = 86400000;
    const MAX_TASK_METRICS = 1000;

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

    return { DataAnalytics: DataAnalytics };
})(window.ZEQ);
