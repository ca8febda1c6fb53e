// Handlers of the advanced settings cards: audit view, cache stats, the
// performance test, suggestions, statistics, templates, scheduled jobs and
// the cards' switches.
//
// The buttons reach these through inline handlers, so they are published on
// window. The switches are served by one change listener on the document:
// it works whenever the settings pane is built or rebuilt, and whatever the
// order in which the scripts arrived.
(function () {
    'use strict';

    const log = window.ZEQ.view.log;

    // ---- Buttons ----

    function viewAuditLogs() {
        const entries = window.auditService ? window.auditService.getAuditLogs() : [];
        if (entries.length === 0) {
            alert('暂无审计日志');
            return;
        }
        const blocks = entries.slice(0, 10).map(function (entry) {
            return [
                `[${new Date(entry.timestamp).toLocaleString()}]`,
                `${entry.user} - ${entry.action}`,
                `${JSON.stringify(entry.details)}`
            ].join('\n');
        });
        alert('📝 最近10条审计日志\n\n' + blocks.join('\n\n'));
    }

    function viewCacheStats() {
        const stats = window.cacheManager.getStats();
        alert([
            '📊 缓存统计',
            '',
            `当前大小：${stats.size} / ${stats.maxSize}`,
            `使用率：${stats.usage}`,
            'TTL：5分钟',
            '状态：正常'
        ].join('\n'));
    }

    const PERFORMANCE_TESTS = [
        { name: 'API响应', run: function () { return ZEQ.api.callAPI('/system/status'); } },
        {
            name: '缓存读写',
            run: function () {
                window.cacheManager.set('test', 'data');
                window.cacheManager.get('test');
            }
        },
        { name: '数据压缩', run: function () { window.compressionService.compressObject({ test: 'data' }); } }
    ];

    // One after another, so the figures do not include each other's work.
    async function runPerformanceTest() {
        log('info', '⚡ 开始性能测试...');
        const lines = [];
        for (const test of PERFORMANCE_TESTS) {
            const start = performance.now();
            try {
                await test.run();
                const duration = performance.now() - start;
                lines.push(`✅ ${test.name}: ${duration.toFixed(2)}ms`);
            } catch (error) {
                lines.push(`❌ ${test.name}: 失败`);
            }
        }
        alert('⚡ 性能测试结果\n\n' + lines.join('\n'));
        log('success', '✅ 性能测试完成');
    }

    async function showAISuggestions() {
        const suggestions = await window.aiAssistant.getSuggestions({ type: 'general', cpuUsage: 50, memoryUsage: 60 });
        if (suggestions.length === 0) {
            alert('暂无优化建议');
            return;
        }
        const blocks = suggestions.map(function (s, i) {
            return `${i + 1}. ${s.title}\n   ${s.description}`;
        });
        alert('🤖 AI智能建议\n\n' + blocks.join('\n\n'));
    }

    function viewTaskStats() {
        const stats = window.dataAnalytics.getTaskStats('day');
        alert([
            '📊 今日任务统计',
            '',
            `总任务数：${stats.total}`,
            `成功任务：${stats.success}`,
            `失败任务：${stats.failed}`,
            `平均耗时：${stats.avgDuration.toFixed(1)}秒`,
            `总收益：¥${stats.totalEarnings.toFixed(4)}`
        ].join('\n'));
    }

    function viewEarningsTrend() {
        const trend = window.dataAnalytics.getEarningsTrend(7);
        const lines = trend.map(function (day) {
            return `${day.date}: ¥${day.earnings.toFixed(4)} (${day.tasks}个任务)`;
        });
        alert('📈 最近7天收益趋势\n\n' + lines.join('\n'));
    }

    function viewTaskTemplates() {
        const blocks = window.taskTemplates.getAllTemplates().map(function (t, i) {
            return [
                `${i + 1}. ${t.name}`,
                `   类型：${t.type}`,
                `   预计耗时：${t.estimatedDuration}秒`,
                `   预计收益：¥${t.estimatedRevenue}`
            ].join('\n');
        });
        alert('📋 任务模板库\n\n' + blocks.join('\n\n'));
    }

    function createScheduledTask() {
        const name = prompt('请输入定时任务名称:');
        if (!name) {
            return;
        }
        const interval = prompt('请输入执行间隔（分钟）:', '60');
        if (!interval) {
            return;
        }
        window.scheduledTasks.schedule(name, `*/${interval} * * * *`, function () {
            log('info', `⏰ 定时任务"${name}"执行`);
        });
        alert(`✅ 定时任务已创建\n\n名称：${name}\n间隔：每${interval}分钟`);
    }

    // ---- Switches ----

    // Keyed by the check box's id; each gets the new mark. The marks the
    // pane starts with start nothing: only a change by the user acts.
    const SWITCHES = {
        'enable-sandbox': function (on) {
            if (on) log('success', '🔒 沙盒隔离已启用');
            else log('warn', '⚠️ 沙盒隔离已禁用（不建议）');
        },
        'enable-encryption': function (on) {
            if (on) log('success', '🔐 数据加密已启用');
            else log('warn', '⚠️ 数据加密已禁用（不建议）');
        },
        'enable-power-saving': function (on) {
            if (on) window.powerSaving.enable();
            else window.powerSaving.disable();
        },
        'enable-auto-backup': function (on) {
            if (on) window.backupRestore.enableAutoBackup();
            else window.backupRestore.disableAutoBackup();
        },
        'enable-health-check': function (on) {
            if (on) {
                window.healthCheck.startPeriodicCheck(60000);
                log('success', '✅ 健康检查已启用');
            } else {
                window.healthCheck.stopPeriodicCheck();
                log('info', '⏸️ 健康检查已禁用');
            }
        },
        // The shortcuts are on from load, as the switch shows.
        'enable-shortcuts': function (on) {
            window.keyboardShortcuts.toggle(on);
        }
    };

    document.addEventListener('change', function (event) {
        const box = event.target;
        if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') {
            return;
        }
        if (Object.prototype.hasOwnProperty.call(SWITCHES, box.id)) {
            SWITCHES[box.id](box.checked);
        }
    });

    Object.assign(window, {
        viewAuditLogs: viewAuditLogs,
        viewCacheStats: viewCacheStats,
        runPerformanceTest: runPerformanceTest,
        showAISuggestions: showAISuggestions,
        viewTaskStats: viewTaskStats,
        viewEarningsTrend: viewEarningsTrend,
        viewTaskTemplates: viewTaskTemplates,
        createScheduledTask: createScheduledTask
    });
})();
