// Start-up of the smart services: one instance of each, under the page
// global that other scripts and tests use, and the page events they answer.
// The services themselves live in the core modules (ui/modules/: assistant,
// analytics, notifications, plugins, tasks, scheduler, automation,
// diagnostics, sync).
(function () {
    'use strict';

    const ZEQ = window.ZEQ;

    // In the order of the start-up console lines.
    const SERVICES = [
        { name: 'aiAssistant', label: 'AI助手', create: function () { return new ZEQ.assistant.AIAssistant(); } },
        { name: 'keyboardShortcuts', label: '快捷键系统', create: function () { return new ZEQ.plugins.KeyboardShortcuts(); } },
        { name: 'globalSearch', label: '全局搜索', create: function () { return new ZEQ.plugins.GlobalSearch(); } },
        { name: 'dataAnalytics', label: '数据分析', create: function () { return new ZEQ.analytics.DataAnalytics(); } },
        { name: 'notificationManager', label: '通知管理', create: function () { return new ZEQ.notifications.NotificationManager(); } },
        { name: 'taskTemplates', label: '任务模板', create: function () { return new ZEQ.tasks.TaskTemplateSystem(); } },
        { name: 'scheduledTasks', label: '定时任务', create: function () { return new ZEQ.scheduler.ScheduledTasksSystem(); } },
        { name: 'powerSaving', label: '节能模式', create: function () { return new ZEQ.automation.PowerSavingMode(); } },
        { name: 'networkMonitor', label: '网络监控', create: function () { return new ZEQ.diagnostics.NetworkMonitor(); } },
        { name: 'backupRestore', label: '备份恢复', create: function () { return new ZEQ.sync.BackupRestoreSystem(); } }
    ];

    SERVICES.forEach(function (service) {
        window[service.name] = service.create();
    });

    // Looked up on every event, so a test or a later script that replaces
    // an instance is the one that answers.
    document.addEventListener('keydown', function (event) {
        window.keyboardShortcuts.handleKeyPress(event);
    });
    window.addEventListener('online', function () { window.networkMonitor.handleOnline(); });
    window.addEventListener('offline', function () { window.networkMonitor.handleOffline(); });

    console.log('✨ 智能功能模块已加载');
    SERVICES.forEach(function (service) {
        console.log(`• ${service.label}: ✅`);
    });
})();
