// The network monitor: the platform's on-line state and the measured round
// trip to the service.
window.ZEQ = window.ZEQ || {};
window.ZEQ.diagnostics = (function (ZEQ) {
    'use strict';

    const SPEED_PROBE_TIMEOUT_MS = 10000;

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
            ZEQ.view.log('success', '🌐 网络已连接');
            ZEQ.notifications.sendNotice('网络恢复', '网络连接已恢复');
        }

        handleOffline() {
            this.online = false;
            ZEQ.view.log('warn', '⚠️ 网络已断开');
            ZEQ.notifications.sendNotice('网络断开', '网络连接已断开');
        }

        async measureSpeed() {
            const start = performance.now();
            try {
                await ZEQ.api.fetchWithin(ZEQ.settings.serviceAddress() + '/system/status', { method: 'HEAD', cache: 'no-store' }, SPEED_PROBE_TIMEOUT_MS);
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

    return { NetworkMonitor: NetworkMonitor };
})(window.ZEQ);
