// Activity log filtering, search and level counts of the logs tab.

const COUNTED_LOG_LEVELS = ['INFO', 'SUCCESS', 'WARN', 'ERROR'];

// Applied only when the level select or the search box changes: the next
// entry brings back the whole, unfiltered list.
function filterLogs() {
    const container = document.getElementById('logs-container');
    if (!container) {
        return;
    }
    // The settings pane has a select with the same id further down the page;
    // the lookup finds this filter first.
    const level = document.getElementById('log-level').value || 'ALL';
    const search = document.getElementById('log-search').value.toLowerCase();

    let kept = ZEQ.log.entries.slice();
    if (level !== 'ALL') {
        kept = kept.filter(function (entry) { return entry.level === level; });
    }
    if (search) {
        kept = kept.filter(function (entry) { return String(entry.message).toLowerCase().includes(search); });
    }
    ZEQ.log.renderLogList(container, kept, '🔍', '未找到匹配的日志');
}
window.filterLogs = filterLogs;

// Lower-case and unknown levels are drawn like INFO but counted nowhere.
function updateLogStats() {
    COUNTED_LOG_LEVELS.forEach(function (level) {
        const count = ZEQ.log.entries.filter(function (entry) { return entry.level === level; }).length;
        const element = document.getElementById(level.toLowerCase() + '-count');
        if (element) {
            element.textContent = String(count);
        }
    });
}
