// Power saving: longer automation periods, and no new task while the
// machine runs on battery.
window.ZEQ = window.ZEQ || {};
window.ZEQ.automation = (function (ZEQ) {
    'use strict';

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

    class PowerSavingMode {
        constructor() {
            this.enabled = false;
            this.power = { onBattery: false, askedAt: null, asking: null, hold: null };
        }

        // Resolves when a new task may start: at once, unless power saving is
        // on and the host says the machine runs on battery.
        async whenMayStart() {
            if (this.power.hold) return this.power.hold;
            const bridge = ZEQ.view.host();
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
            ZEQ.view.log('warn', '🔋 使用电池供电，节能模式暂停新任务');
            for (;;) {
                await new Promise(function (resolve) { setTimeout(resolve, HOLD_CHECK_MS); });
                const bridge = ZEQ.view.host();
                if (!this.enabled || !bridge) {
                    ZEQ.view.log('info', '▶️ 节能模式已关闭，恢复执行新任务');
                    break;
                }
                if (!(await this.onBattery(bridge))) {
                    ZEQ.view.log('info', '🔌 已接通电源，恢复执行新任务');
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
            ZEQ.view.log('info', '🌿 节能模式已启用');
            ZEQ.notifications.sendNotice('节能模式', '已启用节能模式，降低资源消耗');
        }

        disable() {
            if (!this.enabled) {
                return;
            }
            this.enabled = false;
            applyAutomationPeriods(NORMAL_PERIOD_MS);
            ZEQ.view.log('info', '⚡ 节能模式已禁用');
        }

        toggle() {
            if (this.enabled) {
                this.disable();
            } else {
                this.enable();
            }
        }
    }


    return { PowerSavingMode: PowerSavingMode };
})(window.ZEQ);
