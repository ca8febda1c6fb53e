// CPU and memory trend bars and circular gauges of the performance tab,
// drawn with plain elements and CSS from the machine's load figures.
(function () {
    'use strict';

    const MAX_BARS = 30;
    const TICK = 2000;
    const FIRST_TICK = 1000;
    const ROLL_TIME = 600;

    // Oldest first; only measured figures go in.
    const cpuHistory = [];
    const memoryHistory = [];
    // One pending end of the roll animation per gauge.
    const rollTimers = new Map();

    // Without a figure (no host) the gauge says so and its ring is empty.
    function updateCircularProgress(elementId, value) {
        const element = document.getElementById(elementId);
        if (!element) {
            return;
        }
        const measured = typeof value === 'number' && Number.isFinite(value);
        const ring = element.closest('.circular-progress');
        if (ring) {
            ring.style.setProperty('--progress', measured ? String(value) : '0');
        }
        element.textContent = measured ? value.toFixed(1) + '%' : '—';
        element.classList.add('number-roll');
        clearTimeout(rollTimers.get(elementId));
        rollTimers.set(elementId, setTimeout(function () {
            element.classList.remove('number-roll');
            rollTimers.delete(elementId);
        }, ROLL_TIME));
    }

    // Bars are scaled to the largest value of the window, not to 100 %.
    function renderTrendBars(containerId, data, color, colorLight) {
        const container = document.getElementById(containerId);
        if (!container) {
            return;
        }
        const scale = Math.max(1, ...data);
        container.replaceChildren(...data.map(function (value, i) {
            const text = value.toFixed(1) + '%';
            const bar = document.createElement('div');
            bar.className = 'chart-bar stat-card-animated';
            bar.style.height = (value / scale * 100) + '%';
            bar.style.setProperty('--bar-color', color);
            bar.style.setProperty('--bar-color-light', colorLight);
            bar.style.animationDelay = (i * 0.05) + 's';
            bar.setAttribute('data-value', text);
            const label = document.createElement('div');
            label.className = 'chart-bar-value';
            label.textContent = text;
            bar.appendChild(label);
            return bar;
        }));
    }

    function remember(history, value) {
        if (typeof value !== 'number' || !Number.isFinite(value)) {
            return;
        }
        history.push(value);
        if (history.length > MAX_BARS) {
            history.shift();
        }
    }

    async function updatePerformanceCharts() {
        try {
            const figures = window.machineLoad ? await window.machineLoad.read() : null;
            const cpu = figures ? figures.cpu : null;
            const memory = figures && figures.memory ? figures.memory.percent : null;
            remember(cpuHistory, cpu);
            remember(memoryHistory, memory);
            updateCircularProgress('cpu-gauge-value', cpu);
            updateCircularProgress('memory-gauge-value', memory);
            renderTrendBars('cpu-trend-bars', cpuHistory, '#3b82f6', '#60a5fa');
            renderTrendBars('memory-trend-bars', memoryHistory, '#10b981', '#34d399');
        } catch (e) {
            console.error('性能趋势更新失败:', e);
        }
    }

    window.cpuHistory = cpuHistory;
    window.memoryHistory = memoryHistory;
    window.updateCircularProgress = updateCircularProgress;
    window.renderTrendBars = renderTrendBars;
    window.updatePerformanceCharts = updatePerformanceCharts;

    setTimeout(function () {
        updatePerformanceCharts();
        setInterval(updatePerformanceCharts, TICK);
    }, FIRST_TICK);
})();
