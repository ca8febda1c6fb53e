// Figure cards and system information block of the performance tab.
(function () {
    'use strict';

    const TICK = 2000;
    const FIRST_TICK = 500;
    const NODE_ID_SHOWN = 16;

    function writeText(id, text) {
        const element = document.getElementById(id);
        if (element) {
            element.textContent = text;
        }
    }

    function textOf(id) {
        const element = document.getElementById(id);
        return element ? element.textContent : null;
    }

    function processorCount() {
        return ZEQ.node.machineCores();
    }

    function rateText(value) {
        return typeof value === 'number' ? value.toFixed(1) : '—';
    }

    function serviceHost() {
        return ZEQ.api.serviceHost(ZEQ.api.serviceAddress(''));
    }

    function infoRow(label, value, valueClass) {
        const row = document.createElement('div');
        row.className = 'perf-info-row';
        const name = document.createElement('span');
        name.className = 'perf-info-label';
        name.textContent = label;
        const shown = document.createElement('span');
        shown.className = 'perf-info-value' + (valueClass ? ' ' + valueClass : '');
        shown.textContent = value;
        row.append(name, shown);
        return row;
    }

    function infoColumn(rows) {
        const column = document.createElement('div');
        column.className = 'perf-info-column';
        column.append(...rows);
        return column;
    }

    function showSystemDetails() {
        const block = document.getElementById('system-details-perf');
        if (!block) {
            return;
        }
        const id = ZEQ.node.id();
        const shownId = id ? String(id).substring(0, NODE_ID_SHOWN) : '未注册';
        block.replaceChildren(
            infoColumn([
                infoRow('操作系统', navigator.platform),
                infoRow('浏览器', 'Chrome'),
                infoRow('分辨率', screen.width + ' x ' + screen.height)
            ]),
            infoColumn([
                infoRow('节点ID', shownId + '...', 'perf-info-node'),
                infoRow('节点状态', '在线', 'perf-info-online'),
                infoRow('服务器', serviceHost())
            ])
        );
    }

    // The load figures are the host's; without a host they read "—".
    function showLoad(figures) {
        const cpu = figures ? figures.cpu : null;
        const memory = figures ? figures.memory : null;
        writeText('perf-cpu', cpu === null ? '—' : cpu.toFixed(1) + '%');
        writeText('cpu-cores-mini', processorCount() + '核心');
        writeText('perf-memory', memory ? memory.percent.toFixed(1) + '%' : '—');
        writeText('memory-detail', memory
            ? (memory.used / 1024).toFixed(2) + '/' + (memory.total / 1024).toFixed(2) + ' GB'
            : '—');
        writeText('perf-download', rateText(figures ? figures.download : null));
        writeText('perf-upload', rateText(figures ? figures.upload : null));
    }

    async function updatePerformanceData() {
        try {
            showLoad(window.machineLoad ? await window.machineLoad.read() : null);
            writeText('perf-gpu', 'N/A');
            const ping = textOf('ping');
            if (ping !== null) {
                writeText('perf-ping', ping);
            }
            const queue = window.globalTaskQueue;
            if (queue && typeof queue.getRunningTasks === 'function') {
                writeText('perf-tasks', String(queue.getRunningTasks().length));
            }
            const runtime = textOf('runtime');
            if (runtime !== null) {
                writeText('perf-uptime', runtime.split(':').slice(0, 2).join(':'));
            }
            showSystemDetails();
        } catch (e) {
            console.error('性能数据更新失败:', e);
        }
    }

    window.updatePerformanceData = updatePerformanceData;

    setTimeout(function () {
        updatePerformanceData();
        setInterval(updatePerformanceData, TICK);
    }, FIRST_TICK);
})();
