// Load sampling, canvas charts and threshold warnings of the performance tab,
// and the page's one source of the machine's load figures (window.machineLoad):
// the dashboard, the figure cards, the trend bars and the alerter all read it.
(function () {
    'use strict';

    const BYTES_PER_MB = 1048576;
    // A reading this young is shared instead of asking the host again. The
    // views sample every 2 s at their own offsets; the host measures processor
    // use over at least a quarter second and answers quicker calls with the
    // figures it already has.
    const SHARED_READING_AGE = 1000;
    const SAMPLE_INTERVAL = 2000;
    const MAX_HISTORY = 60;

    const hostBridge = window.ZEQ.view.host;

    function finite(value) {
        return typeof value === 'number' && Number.isFinite(value);
    }

    function oneDecimal(value) {
        return Math.round(value * 10) / 10;
    }

    // ---- Service latency ----
    // The status island measures the round trip to the service every few
    // seconds and writes it into its ping element; that measurement is taken
    // as it is written rather than probing a second time. Before the first
    // probe has answered, and after a time-out, there is no figure.
    let measuredLatency = null;
    (function followIslandPing() {
        const ping = document.getElementById('ping');
        if (!ping || typeof MutationObserver !== 'function') {
            return;
        }
        new MutationObserver(function () {
            const match = /^(\d+)ms$/.exec(ping.textContent.trim());
            measuredLatency = match ? Number(match[1]) : null;
        }).observe(ping, { childList: true, characterData: true, subtree: true });
    })();

    // ---- The machine's load, from the host ----

    let latest = null;
    let readAt = -Infinity;
    let pending = null;
    let lastCounters = null;

    // Megabits per second between two readings of a byte counter; none for
    // the first reading or a counter that went back (an interface reset).
    function rateBetween(previous, now, key) {
        if (!previous || !finite(now[key]) || !finite(previous[key])) {
            return null;
        }
        const seconds = (now.at - previous.at) / 1000;
        const bytes = now[key] - previous[key];
        if (seconds <= 0 || bytes < 0) {
            return null;
        }
        return bytes * 8 / seconds / 1e6;
    }

    function figuresOf(info, at) {
        if (!info || typeof info !== 'object') {
            return null;
        }
        const cpu = finite(info.cpu_usage) ? oneDecimal(info.cpu_usage) : null;
        let memory = null;
        if (finite(info.memory_total) && finite(info.memory_used) && info.memory_total > 0) {
            const total = info.memory_total / BYTES_PER_MB;
            const used = info.memory_used / BYTES_PER_MB;
            memory = {
                total: Math.floor(total),
                used: Math.floor(used),
                free: Math.floor(total - used),
                percent: oneDecimal(info.memory_used / info.memory_total * 100)
            };
        }
        const counters = { at: at, received: info.network_received_bytes, sent: info.network_sent_bytes };
        const download = rateBetween(lastCounters, counters, 'received');
        const upload = rateBetween(lastCounters, counters, 'sent');
        lastCounters = finite(counters.received) && finite(counters.sent) ? counters : null;
        return { cpu: cpu, memory: memory, download: download, upload: upload };
    }

    function askHost(host) {
        return new Promise(function (resolve) { resolve(host.invoke('get_system_info', {})); }).then(function (info) {
            latest = figuresOf(info, Date.now());
        }, function (reason) {
            console.warn('无法读取主机负载:', reason);
            latest = null;
        }).then(function () {
            readAt = Date.now();
            pending = null;
            return latest;
        });
    }

    // The machine's figures: { cpu, memory: { total, used, free, percent },
    // download, upload } (percent, MB, Mbps; each null when unmeasured), or
    // null when there is no host or it could not answer.
    function read() {
        const host = hostBridge();
        if (!host) {
            return Promise.resolve(null);
        }
        if (pending) {
            return pending;
        }
        if (Date.now() - readAt < SHARED_READING_AGE) {
            return Promise.resolve(latest);
        }
        pending = askHost(host);
        return pending;
    }

    window.machineLoad = {
        read: read,
        latest: function () { return latest; },
        latency: function () { return measuredLatency; }
    };

    // ---- Sampler ----

    function queueLength(queue, getter) {
        return queue && typeof queue[getter] === 'function' ? queue[getter]().length : 0;
    }

    class PerformanceCollector {
        constructor() {
            this.history = { cpu: [], memory: [], network: [], tasks: [] };
            this.maxHistoryLength = MAX_HISTORY;
        }

        // The three figures below share one reading of the host, taken
        // through the page's published source like every other view's.
        async collect() {
            const [cpu, memory, network, battery] = await Promise.all([
                this.getCPUUsage(), this.getMemoryUsage(), this.getNetworkSpeed(), this.getBatteryInfo()
            ]);
            const sample = {
                timestamp: Date.now(),
                cpu: cpu,
                memory: memory,
                network: network,
                battery: battery,
                tasks: this.getTasksInfo()
            };
            // Only what was measured goes into the history.
            if (cpu !== null) {
                this.addToHistory('cpu', cpu);
            }
            if (memory !== null) {
                this.addToHistory('memory', memory);
            }
            if (network.download !== null || network.upload !== null || network.latency !== null) {
                this.addToHistory('network', network);
            }
            return sample;
        }

        async getCPUUsage() {
            const figures = await window.machineLoad.read();
            return figures ? figures.cpu : null;
        }

        async getMemoryUsage() {
            const figures = await window.machineLoad.read();
            return figures && figures.memory ? Object.assign({}, figures.memory) : null;
        }

        async getNetworkSpeed() {
            const figures = await window.machineLoad.read();
            const twoDecimals = function (value) { return value === null ? null : value.toFixed(2); };
            return {
                download: figures ? twoDecimals(figures.download) : null,
                upload: figures ? twoDecimals(figures.upload) : null,
                latency: measuredLatency
            };
        }

        // The web view may tell the battery's state; without it nothing is known.
        async getBatteryInfo() {
            if (typeof navigator.getBattery === 'function') {
                try {
                    const battery = await navigator.getBattery();
                    return { level: Math.round(battery.level * 100), charging: battery.charging };
                } catch (e) {
                    // Refused: fall through to unknown.
                }
            }
            return { level: null, charging: null };
        }

        getTasksInfo() {
            const queue = window.globalTaskQueue;
            return {
                running: queueLength(queue, 'getRunningTasks'),
                waiting: queueLength(queue, 'getWaitingTasks'),
                completed: queueLength(queue, 'getCompletedTasks')
            };
        }

        addToHistory(type, value) {
            const series = this.history[type];
            series.push(value);
            if (series.length > this.maxHistoryLength) {
                series.shift();
            }
        }

        getHistory(type, points = 30) {
            return this.history[type].slice(-points);
        }
    }

    // ---- Canvas charts ----

    class PerformanceChartRenderer {
        static renderRealtimeChart(canvasId, data, config = {}) {
            const canvas = document.getElementById(canvasId);
            if (!canvas) {
                return;
            }
            const ctx = canvas.getContext('2d');
            const { width, height } = canvas;
            ctx.clearRect(0, 0, width, height);
            if (!data || data.length === 0) {
                return;
            }
            const inset = 40;
            const plotWidth = width - inset * 2;
            const plotHeight = height - inset * 2;
            const scale = config.maxValue || Math.max(1, ...data);
            const color = config.color || '#667eea';

            ctx.strokeStyle = '#e5e7eb';
            ctx.lineWidth = 1;
            ctx.fillStyle = '#6b7280';
            ctx.font = '11px sans-serif';
            ctx.textAlign = 'right';
            ctx.textBaseline = 'middle';
            for (let i = 0; i <= 5; i += 1) {
                const y = inset + plotHeight * i / 5;
                ctx.beginPath();
                ctx.moveTo(inset, y);
                ctx.lineTo(width - inset, y);
                ctx.stroke();
                ctx.fillText((scale * (1 - i / 5)).toFixed(0), inset - 10, y);
            }

            const points = data.map(function (value, i) {
                const x = data.length === 1 ? inset : inset + i * plotWidth / (data.length - 1);
                return [x, height - inset - value / scale * plotHeight];
            });

            const gradient = ctx.createLinearGradient(0, inset, 0, height - inset);
            gradient.addColorStop(0, color + '60');
            gradient.addColorStop(1, color + '00');
            ctx.beginPath();
            ctx.moveTo(points[0][0], height - inset);
            points.forEach(function (p) { ctx.lineTo(p[0], p[1]); });
            ctx.lineTo(points[points.length - 1][0], height - inset);
            ctx.closePath();
            ctx.fillStyle = gradient;
            ctx.fill();

            ctx.beginPath();
            points.forEach(function (p, i) {
                if (i === 0) {
                    ctx.moveTo(p[0], p[1]);
                } else {
                    ctx.lineTo(p[0], p[1]);
                }
            });
            ctx.strokeStyle = color;
            ctx.lineWidth = 3;
            ctx.lineCap = 'round';
            ctx.lineJoin = 'round';
            ctx.stroke();

            points.forEach(function (p) {
                ctx.beginPath();
                ctx.arc(p[0], p[1], 4, 0, Math.PI * 2);
                ctx.fillStyle = color;
                ctx.fill();
                ctx.lineWidth = 2;
                ctx.strokeStyle = '#ffffff';
                ctx.stroke();
            });
        }

        static renderGaugeChart(canvasId, value, max, config = {}) {
            const canvas = document.getElementById(canvasId);
            if (!canvas) {
                return;
            }
            const ctx = canvas.getContext('2d');
            const { width, height } = canvas;
            ctx.clearRect(0, 0, width, height);
            const cx = width / 2;
            const cy = height / 2;
            const radius = Math.min(width, height) / 2 - 20;

            ctx.lineWidth = 20;
            ctx.lineCap = 'butt';
            ctx.strokeStyle = '#e5e7eb';
            ctx.beginPath();
            ctx.arc(cx, cy, radius, Math.PI, Math.PI * 2);
            ctx.stroke();

            const gradient = ctx.createLinearGradient(cx - radius, 0, cx + radius, 0);
            gradient.addColorStop(0, config.color || '#667eea');
            gradient.addColorStop(1, config.colorEnd || '#764ba2');
            ctx.strokeStyle = gradient;
            ctx.lineCap = 'round';
            ctx.beginPath();
            ctx.arc(cx, cy, radius, Math.PI, Math.PI + Math.PI * value / max);
            ctx.stroke();

            ctx.fillStyle = '#1f2937';
            ctx.font = 'bold 36px sans-serif';
            ctx.textAlign = 'center';
            ctx.textBaseline = 'middle';
            ctx.fillText(value.toFixed(1) + '%', cx, cy);
        }
    }

    // ---- Thresholds ----

    class PerformanceAlerter {
        constructor() {
            this.thresholds = { cpu: 80, memory: 85, temperature: 75 };
            this.alerts = [];
        }

        // A figure that was not measured raises nothing.
        check(data) {
            const alerts = [];
            if (data && finite(data.cpu) && data.cpu > this.thresholds.cpu) {
                alerts.push({ type: 'cpu', level: 'warning', message: 'CPU使用率过高: ' + data.cpu + '%' });
            }
            const percent = data && data.memory ? data.memory.percent : null;
            if (finite(percent) && percent > this.thresholds.memory) {
                alerts.push({ type: 'memory', level: 'warning', message: '内存使用率过高: ' + percent + '%' });
            }
            this.alerts = alerts;
            return alerts;
        }
    }

    // ---- Display step and sampling loop ----

    function writeText(id, text) {
        const element = document.getElementById(id);
        if (element) {
            element.textContent = text;
        }
    }

    function percentText(value) {
        return value === null ? '—' : value.toFixed(1) + '%';
    }

    function updatePerformanceUI(data) {
        const memory = data.memory;
        const network = data.network || {};
        writeText('cpu-gauge-value', percentText(data.cpu));
        writeText('memory-gauge-value', percentText(memory ? memory.percent : null));
        writeText('memory-used', memory ? (memory.used / 1024).toFixed(2) + ' GB' : '—');
        writeText('memory-total', memory ? (memory.total / 1024).toFixed(2) + ' GB' : '—');
        writeText('network-download', network.download == null ? '—' : network.download + ' Mbps');
        writeText('network-upload', network.upload == null ? '—' : network.upload + ' Mbps');
        writeText('network-latency', network.latency == null ? '—' : network.latency + ' ms');

        const collector = window.performanceCollector;
        PerformanceChartRenderer.renderRealtimeChart('cpu-chart', collector.getHistory('cpu', 30),
            { maxValue: 100, color: '#3b82f6' });
        PerformanceChartRenderer.renderRealtimeChart('memory-chart',
            collector.getHistory('memory', 30).map(function (m) { return m.percent; }), { maxValue: 100, color: '#10b981' });
        if (data.cpu !== null) {
            PerformanceChartRenderer.renderGaugeChart('cpu-gauge', data.cpu, 100, { color: '#3b82f6', colorEnd: '#2563eb' });
        }
        if (memory) {
            PerformanceChartRenderer.renderGaugeChart('memory-gauge', memory.percent, 100, { color: '#10b981', colorEnd: '#059669' });
        }
    }

    // The log has a line for every high sample; the notification centre gets
    // one entry when a figure goes high, not one every 2 s while it stays so.
    let raisedTypes = [];

    function notifyNewAlerts(alerts) {
        const centre = window.NotificationCenter;
        alerts.forEach(function (alert) {
            if (raisedTypes.indexOf(alert.type) < 0 && centre && typeof centre.add === 'function') {
                centre.add({ type: 'warning', title: '性能告警', message: alert.message });
            }
        });
        raisedTypes = alerts.map(function (alert) { return alert.type; });
    }

    async function sampleOnce() {
        try {
            const data = await window.performanceCollector.collect();
            updatePerformanceUI(data);
            const alerts = window.performanceAlerter.check(data);
            alerts.forEach(function (alert) {
                ZEQ.log.add('WARN', alert.message);
            });
            notifyNewAlerts(alerts);
        } catch (e) {
            console.error('性能采样失败:', e);
        }
    }

    let samplingTimer = null;

    // The page calls this once on load; a second call keeps the running loop.
    function startPerformanceMonitoring() {
        if (samplingTimer !== null) {
            return;
        }
        samplingTimer = setInterval(sampleOnce, SAMPLE_INTERVAL);
    }

    window.PerformanceCollector = PerformanceCollector;
    window.PerformanceChartRenderer = PerformanceChartRenderer;
    window.PerformanceAlerter = PerformanceAlerter;
    window.performanceCollector = new PerformanceCollector();
    window.performanceAlerter = new PerformanceAlerter();
    window.updatePerformanceUI = updatePerformanceUI;
    window.startPerformanceMonitoring = startPerformanceMonitoring;
})();
