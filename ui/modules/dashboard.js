// The dashboard's figures: the machine and node panel, the earnings summary
// and the machine's load, drawn at sign-in and every 5 seconds after.
window.ZEQ = window.ZEQ || {};

(function (ZEQ) {
    function createSystemInfoRow(label, value, valueClass) {
        const row = document.createElement('div');
        row.className = 'system-info-row';
        row.appendChild(ZEQ.log.textElement('span', 'system-info-label', label));
        row.appendChild(ZEQ.log.textElement('span', 'system-info-value' + (valueClass ? ' ' + valueClass : ''), value));
        return row;
    }

    function showSystemInfo() {
        const panel = document.getElementById('system-info');
        if (!panel) {
            return;
        }
        const nodeId = ZEQ.node.id();
        const shownId = nodeId ? String(nodeId).substring(0, 20) : '未注册';
        panel.replaceChildren(
            createSystemInfoRow('CPU 核心', ZEQ.node.machineCores() + ' 核'),
            createSystemInfoRow('内存容量', ZEQ.node.machineMemoryGiB() + ' GB'),
            createSystemInfoRow('运行平台', navigator.platform),
            createSystemInfoRow('节点 ID', shownId + '...', 'system-info-node')
        );
    }

    // In the host the processor count may arrive after the dashboard was first
    // drawn with the web view's figure; the panel is then drawn again.
    ZEQ.node.machineProcessors.answered.then(function () {
        const panel = document.getElementById('system-info');
        if (panel && panel.querySelector('.system-info-row')) {
            showSystemInfo();
        }
    });

    function setFigureText(id, text) {
        const element = document.getElementById(id);
        if (element) {
            element.textContent = text;
        }
    }

    function requireEarningsNumber(value) {
        if (typeof value !== 'number' || !Number.isFinite(value)) {
            throw new Error('收益数值无效: ' + value);
        }
        return value;
    }

    async function loadEarningsSummary() {
        try {
            const response = await ZEQ.api.callAPI('/users/earnings');
            if (!(response && response.success)) {
                return;
            }
            const data = response.data && typeof response.data === 'object' ? response.data : {};
            const totalEarnings = requireEarningsNumber(data.total ?? response.total ?? 0);
            const list = data.earnings ?? response.earnings ?? [];
            // Today as the service dates its entries: the UTC date.
            const today = new Date().toISOString().slice(0, 10);
            let todayEarnings = 0;
            (Array.isArray(list) ? list : []).forEach(function (entry) {
                if (entry && typeof entry.created_at === 'string' && entry.created_at.startsWith(today)) {
                    todayEarnings += requireEarningsNumber(entry.amount ?? 0);
                }
            });
            setFigureText('total-earnings', totalEarnings.toFixed(4));
            setFigureText('total-earnings-detail', totalEarnings.toFixed(4));
            setFigureText('today-earnings', todayEarnings.toFixed(4));
            ZEQ.log.add('SUCCESS', '收益加载成功: ' + totalEarnings.toFixed(4) + ' ZEQ');
            if (window.NotificationCenter) NotificationCenter.earningsTotal(totalEarnings);
        } catch (e) {
            console.error('收益API错误:', e.message);
            ZEQ.log.add('WARN', '收益数据暂时无法加载');
            setFigureText('total-earnings', '0.0000');
        }
    }

    async function loadDashboardData() {
        try {
            showSystemInfo();
            await loadEarningsSummary();
            // The machine's load as the host measures it (performance-monitor.js);
            // without a host there is nothing to show.
            const load = window.machineLoad ? await machineLoad.read() : null;
            const cpuUsage = load && load.cpu !== null ? load.cpu.toFixed(1) + '%' : '—';
            const memoryUsage = load && load.memory ? load.memory.percent.toFixed(1) + '%' : '—';
            setFigureText('cpu-usage', cpuUsage);
            setFigureText('memory-usage', memoryUsage);
            ZEQ.log.add('INFO', '系统状态更新 - CPU: ' + cpuUsage + ', 内存: ' + memoryUsage);
        } catch (e) {
            console.error('加载仪表盘数据失败:', e);
        }
    }

    ZEQ.dashboard = {
        load: loadDashboardData,
        loadEarningsSummary: loadEarningsSummary,
        showSystemInfo: showSystemInfo
    };
})(window.ZEQ);
