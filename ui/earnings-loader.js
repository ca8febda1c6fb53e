// Loading and drawing of the earnings tab.
//
// The view shows only what the service sent: a failed load leaves the figures
// of the last good load in place and says so in the status line, and a view
// that never loaded keeps its empty state.
(function () {
    'use strict';

    const REFRESH_MS = 30000;
    const views = window.ZEQ.view;
    const money = window.ZEQ.wallet;

    // The records of the last good load, for the export.
    let heldRecords = [];
    let loadedOnce = false;

    function modules() {
        return window.EarningsModules;
    }

    const updateElement = views.setText;

    function reportFailure(detail) {
        views.showStatus('earnings-status', '⚠️ 收益数据加载失败' + (detail ? ': ' + detail : '')
            + (loadedOnce ? '，当前显示的是上次加载的数据' : ''));
    }

    function renderEarningsTypeDistribution(typeData) {
        const container = document.getElementById('earnings-type-distribution');
        if (!container) return;
        const rows = [];
        Object.keys(typeData || {}).forEach(function (key) {
            const entry = typeData[key];
            if (!entry || !(entry.amount > 0)) return;
            const row = document.createElement('div');
            // Each kind's colour comes from its class.
            row.className = 'earnings-kind-row earnings-kind-' + key;
            const text = document.createElement('div');
            const label = document.createElement('div');
            label.className = 'earnings-kind-label';
            label.textContent = entry.label;
            const count = document.createElement('div');
            count.className = 'earnings-kind-count';
            count.textContent = entry.count + ' 笔';
            text.append(label, count);
            const amount = document.createElement('div');
            amount.className = 'earnings-kind-amount';
            amount.textContent = entry.amount.toFixed(4) + ' ZEQ';
            row.append(text, amount);
            rows.push(row);
        });
        if (rows.length === 0) {
            const empty = document.createElement('div');
            empty.className = 'earnings-empty';
            empty.textContent = '暂无数据';
            rows.push(empty);
        }
        container.replaceChildren.apply(container, rows);
    }

    async function loadEarningsData() {
        ZEQ.log.add('INFO', '正在加载收益数据...');
        try {
            const response = await ZEQ.api.callAPI('/users/earnings');
            if (!response || response.success !== true) {
                ZEQ.log.add('WARN', '收益数据加载失败');
                reportFailure(response && typeof response.error === 'string' ? response.error : '');
                return;
            }
            const M = modules();
            const data = response.data && typeof response.data === 'object' ? response.data : response;
            const records = Array.isArray(data.earnings) ? data.earnings : [];

            const total = M.EarningsCalculator.calculateTotal(data);
            const today = M.EarningsCalculator.calculateToday(data);
            updateElement('total-earnings-detail', total.toFixed(4));
            updateElement('today-earnings', today.toFixed(4));
            updateElement('estimated-earnings', M.EarningsCalculator.estimateTodayEarnings(data).toFixed(4));
            updateElement('yesterday-earnings', M.EarningsCalculator.calculateYesterday(data).toFixed(4));
            updateElement('week-earnings', M.EarningsCalculator.calculateThisWeek(data).toFixed(4));
            updateElement('month-earnings', M.EarningsCalculator.calculateThisMonth(data).toFixed(4));
            updateElement('withdrawable-amount', total.toFixed(4) + ' ZEQ');
            updateElement('total-earnings', total.toFixed(4));

            M.EarningsChartRenderer.renderTrendChart('earnings-trend-chart',
                M.EarningsTrendAnalyzer.generateDailyTrend(data, 30));
            renderEarningsTypeDistribution(M.EarningsTypeClassifier.classify(records));
            M.EarningsHistory.renderHistory(records, 'earnings-history');

            heldRecords = records.filter(function (r) { return r !== null && typeof r === 'object'; });
            loadedOnce = true;
            views.showStatus('earnings-status', '');
            ZEQ.log.add('SUCCESS', '收益数据加载成功: 总收益 ' + total.toFixed(4) + ' ZEQ, 今日 ' + today.toFixed(4) + ' ZEQ');
        } catch (error) {
            const message = error && error.message ? error.message : String(error);
            console.error('加载收益数据失败:', error);
            ZEQ.log.add('ERROR', '收益数据加载失败: ' + message);
            reportFailure(message);
        }
    }

    function csvField(value) {
        return '"' + String(value).replace(/"/g, '""') + '"';
    }

    function exportEarnings() {
        ZEQ.log.add('INFO', '导出收益数据...');
        if (heldRecords.length === 0) {
            alert('暂无收益记录可导出');
            return;
        }
        const lines = [['时间', '类型', '金额', '任务ID', '描述'].map(csvField).join(',')];
        heldRecords.forEach(function (record) {
            const cells = modules().EarningsHistory.cells(record);
            lines.push([cells.time, cells.kind, cells.amount === null ? '-' : cells.amount, cells.taskId, cells.description]
                .map(csvField).join(','));
        });
        // The byte-order mark lets spreadsheet programs read the Chinese text as UTF-8.
        offerDownload('\uFEFF' + lines.join('\r\n') + '\r\n', 'zeq-earnings-' + Date.now() + '.csv',
            'text/csv;charset=utf-8');
    }

    // The earnings view's words for the shared money flow (ZEQ.wallet): a
    // blank amount asks for nothing, the least amount is MIN_WITHDRAWAL, and
    // the figures are fetched again once the service accepted.
    function openWithdraw() {
        return money.withdraw({
            amountRule: { blankStops: true, minimum: money.MIN_WITHDRAWAL, invalid: '最小提现额度为 ' + money.MIN_WITHDRAWAL + ' ZEQ' },
            amountAccepted: function (asked) {
                return ['INFO', '申请提现 ' + asked.entered + ' ZEQ'];
            },
            confirm: function (asked) {
                return money.withdrawalQuestion(String(asked.amount), asked.address);
            },
            body: function (asked, requestId) {
                // One id for every retry of this request: the service books it once.
                return { amount: asked.amount, address: asked.address, requestId: requestId };
            },
            fallback: '未知错误',
            thrownAsRefusal: true,
            thrownToConsole: '提现失败:',
            failed: function (reason) {
                return { log: ['ERROR', '提现失败: ' + reason], alert: '❌ 提现失败: ' + reason };
            },
            done: { log: ['SUCCESS', '✅ 提现申请已提交'], alert: '✅ 提现申请已提交' },
            afterSuccess: function () {
                loadEarningsData();
            }
        });
    }

    function earningsTabShown() {
        const pane = document.getElementById('earnings-tab');
        return Boolean(pane && pane.classList.contains('active'));
    }

    window.loadEarningsData = loadEarningsData;
    window.updateElement = updateElement;
    window.renderEarningsTypeDistribution = renderEarningsTypeDistribution;
    window.exportEarnings = exportEarnings;
    window.openWithdraw = openWithdraw;

    // Showing the tab loads it at once, whoever switched to it.
    views.loadWhenShown('earnings-tab', loadEarningsData);
    setInterval(function () {
        if (earningsTabShown() && views.signedIn()) {
            loadEarningsData();
        }
    }, REFRESH_MS);
})();
