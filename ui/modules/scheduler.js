// Scheduled jobs: callbacks run every N minutes on the page's timers.
window.ZEQ = window.ZEQ || {};
window.ZEQ.scheduler = (function (ZEQ) {
    'use strict';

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
            ZEQ.view.log('success', jobText('⏰ 定时任务', job, '已添加'));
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
                ZEQ.view.log('info', jobText('⏰ 定时任务', job, '已执行'));
            } catch (error) {
                ZEQ.view.log('error', jobText('❌ 定时任务', job, `执行失败: ${ZEQ.view.messageOf(error)}`));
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
            ZEQ.view.log('info', jobText('⏸️ 定时任务', job, '已停止'));
        }

        removeTask(id) {
            if (!this.scheduledTasks.has(id)) {
                return;
            }
            this.stopTask(id);
            this.scheduledTasks.delete(id);
            ZEQ.view.log('info', '🗑️ 定时任务已删除');
        }
    }

    return { ScheduledTasksSystem: ScheduledTasksSystem };
})(window.ZEQ);
