// Diagnostics tab: eight checks of the service, the machine and the page's
// own storage and crypto, their summary, the log and report exports, and
// three repair actions. Every check measures something; one that cannot
// measure fails and says why, and no repair reports a success it did not have.
(function () {
    'use strict';

    // The page's shared view tools (modules/devtools.js). A repair already
    // under way ignores further clicks on its button.
    const { log, errorText, element, setText } = window.ZEQ.view;
    const oneAtATime = window.ZEQ.view.ignoredWhileRunning;

    const STEP_WAIT = 500;
    // The service round trip: a reply slower than this counts as a failed
    // network check, and none at all after the time-out as "超时".
    const NETWORK_LIMIT_MS = 1000;
    const API_LIMIT_MS = 2000;
    const REQUEST_TIMEOUT = 5000;
    // The host's reading and the storage estimate are each given this long.
    const READING_TIMEOUT = 3000;
    const CPU_LIMIT_PERCENT = 90;
    const MEMORY_FLOOR_GB = 0.5;
    const STORAGE_FLOOR_GB = 0.1;
    const REPORT_LOG_ENTRIES = 100;
    const GB = 1024 * 1024 * 1024;
    const MB = 1024 * 1024;

    // Local-storage values this client writes as JSON; the others ('token',
    // 'nodeId', 'username') are plain text and always readable.
    const JSON_KEYS = ['user', 'loginHistory', 'appSettings', 'audit_logs', 'ip_whitelist', 'notifications'];
    const JSON_KEY_PREFIX = 'checkpoint_';
    const PROBE_KEY = 'diagnostics_probe';
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    const SHA256_ABC = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';

    const diagnosticTests = [
        { id: 'network', name: '网络连接', icon: '🌐' },
        { id: 'api', name: 'API连接', icon: '🔗' },
        { id: 'storage', name: '存储空间', icon: '💾' },
        { id: 'cpu', name: 'CPU性能', icon: '💻' },
        { id: 'memory', name: '内存状态', icon: '🧠' },
        { id: 'database', name: '数据库', icon: '📊' },
        { id: 'security', name: '安全检查', icon: '🔐' },
        { id: 'updates', name: '更新状态', icon: '🔄' }
    ];

    function wait(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    function serviceUrl() {
        return ZEQ.api.serviceAddress(ZEQ.api.DEFAULT_SERVICE_URL);
    }

    function ownVersion() {
        const config = window.ZEQ_CONFIG;
        return config && typeof config.version === 'string' && config.version ? config.version : null;
    }

    // Resolves with the promise's value, or rejects with "超时" once `ms` has passed.
    function withinTime(promise, ms) {
        let timer;
        const timeout = new Promise(function (resolve, reject) {
            timer = setTimeout(function () { reject(new Error('超时')); }, ms);
        });
        return Promise.race([promise, timeout]).finally(function () { clearTimeout(timer); });
    }

    // One request, timed until its reply's headers arrive. Never rejects:
    // { response, ms } or { failure: '超时' | '无法连接' }.
    async function timedRequest(path, headers) {
        const started = performance.now();
        try {
            const response = await ZEQ.api.fetchWithin(serviceUrl() + path, {
                method: 'GET', headers: headers || {}, cache: 'no-store'
            }, REQUEST_TIMEOUT);
            return { response: response, ms: Math.round(performance.now() - started) };
        } catch (error) {
            return { failure: ZEQ.api.isTimeout(error) ? '超时' : '无法连接' };
        }
    }

    async function replyJson(response) {
        try {
            return await response.json();
        } catch (e) {
            return null;
        }
    }

    function outcome(passed, details, value) {
        return { passed: passed, details: details, value: value === undefined ? null : value };
    }

    // ---- The checks ----

    // The service's health route, as the status island probes it.
    async function checkNetwork() {
        const reply = await timedRequest('/health');
        if (reply.failure) {
            return outcome(false, '延迟: ' + reply.failure);
        }
        const latency = reply.ms;
        if (!reply.response.ok) {
            return outcome(false, '延迟: ' + latency + 'ms，HTTP ' + reply.response.status, latency);
        }
        if (latency > NETWORK_LIMIT_MS) {
            return outcome(false, '延迟: ' + latency + 'ms，超过 ' + NETWORK_LIMIT_MS + 'ms', latency);
        }
        return outcome(true, '延迟: ' + latency + 'ms', latency);
    }

    // One signed-in read of the wallet, sent directly rather than through
    // apiClient: a check times one attempt, without retries, and a refused
    // token is reported here instead of signing the user out.
    async function checkApi() {
        const token = localStorage.getItem('token');
        if (!token) {
            return outcome(false, '未登录，无法验证');
        }
        const reply = await timedRequest('/blockchain/wallet/info', { Authorization: 'Bearer ' + token });
        if (reply.failure) {
            return outcome(false, '响应时间: ' + reply.failure);
        }
        const prefix = '响应时间: ' + reply.ms + 'ms';
        const response = reply.response;
        if (response.status === 401) {
            return outcome(false, prefix + '，未授权 (401)', reply.ms);
        }
        const body = await replyJson(response);
        if (!response.ok) {
            return outcome(false, prefix + '，HTTP ' + response.status, reply.ms);
        }
        if (!body || body.success !== true) {
            const message = body && typeof body.message === 'string' && body.message ? body.message : '服务返回失败';
            return outcome(false, prefix + '，' + message, reply.ms);
        }
        if (reply.ms > API_LIMIT_MS) {
            return outcome(false, prefix + '，超过 ' + API_LIMIT_MS + 'ms', reply.ms);
        }
        return outcome(true, prefix, reply.ms);
    }

    // The room left for the page's storage in bytes, or null when it cannot
    // be read. The browser's estimate where the web view has one; the host's
    // web view has none, and there the host measures the filesystem that
    // holds its profile folder, where the page's storage lives.
    async function freeStorageBytes() {
        if (navigator.storage && typeof navigator.storage.estimate === 'function') {
            let estimate;
            try {
                estimate = await withinTime(navigator.storage.estimate(), READING_TIMEOUT);
            } catch (error) {
                return null;
            }
            const quota = estimate && Number(estimate.quota);
            const usage = estimate && Number(estimate.usage);
            return Number.isFinite(quota) && Number.isFinite(usage) ? Math.max(0, quota - usage) : null;
        }
        const host = window.__ZEQ__;
        if (!host || typeof host.invoke !== 'function') {
            return null;
        }
        let info;
        try {
            info = await withinTime(Promise.resolve(host.invoke('get_storage_info', {})), READING_TIMEOUT);
        } catch (error) {
            return null;
        }
        const free = info ? info.free_bytes : null;
        return typeof free === 'number' && Number.isFinite(free) ? Math.max(0, free) : null;
    }

    async function checkStorage() {
        const free = await freeStorageBytes();
        if (free === null) {
            return outcome(false, '可用: 无法读取');
        }
        const freeGb = free / GB;
        const text = '可用: ' + freeGb.toFixed(2) + ' GB';
        if (freeGb < STORAGE_FLOOR_GB) {
            return outcome(false, text + '，不足 ' + STORAGE_FLOOR_GB.toFixed(2) + ' GB', freeGb);
        }
        return outcome(true, text, freeGb);
    }

    // The host's figures through the page's one source; null without a host.
    async function hostFigures() {
        if (!window.machineLoad || typeof window.machineLoad.read !== 'function') {
            return null;
        }
        try {
            return await withinTime(Promise.resolve(window.machineLoad.read()), READING_TIMEOUT);
        } catch (error) {
            return null;
        }
    }

    async function checkCpu() {
        const figures = await hostFigures();
        const cpu = figures ? figures.cpu : null;
        if (typeof cpu !== 'number' || !Number.isFinite(cpu)) {
            return outcome(false, '使用率: 无法读取');
        }
        const percent = Math.round(cpu);
        if (cpu > CPU_LIMIT_PERCENT) {
            return outcome(false, '使用率: ' + percent + '%，超过 ' + CPU_LIMIT_PERCENT + '%', cpu);
        }
        return outcome(true, '使用率: ' + percent + '%', cpu);
    }

    async function checkMemory() {
        const figures = await hostFigures();
        const free = figures && figures.memory ? figures.memory.free : null;
        if (typeof free !== 'number' || !Number.isFinite(free)) {
            return outcome(false, '可用: 无法读取');
        }
        // One decimal: whole gigabytes would show a machine with 0.9 GB free as "0 GB".
        const freeGb = Math.max(0, free) / 1024;
        const text = '可用: ' + freeGb.toFixed(1) + ' GB';
        if (freeGb < MEMORY_FLOOR_GB) {
            return outcome(false, text + '，不足 ' + MEMORY_FLOOR_GB + ' GB', freeGb);
        }
        return outcome(true, text, freeGb);
    }

    function ownedJsonKeys() {
        const keys = [];
        for (let i = 0; i < localStorage.length; i++) {
            const key = localStorage.key(i);
            if (key !== null && (JSON_KEYS.indexOf(key) >= 0 || key.indexOf(JSON_KEY_PREFIX) === 0)) {
                keys.push(key);
            }
        }
        return keys.sort();
    }

    function unreadableKeys() {
        return ownedJsonKeys().filter(function (key) {
            try {
                JSON.parse(localStorage.getItem(key));
                return false;
            } catch (e) {
                return true;
            }
        });
    }

    // Local storage takes a write and gives it back unchanged.
    function probeStorage() {
        const value = 'probe-' + Date.now() + '-' + Math.random();
        try {
            localStorage.setItem(PROBE_KEY, value);
            const back = localStorage.getItem(PROBE_KEY);
            localStorage.removeItem(PROBE_KEY);
            return back === value ? null : '读回的数据不一致';
        } catch (error) {
            return errorText(error);
        }
    }

    async function checkDatabase() {
        const problem = probeStorage();
        if (problem) {
            return outcome(false, '本地存储不可写: ' + problem);
        }
        const broken = unreadableKeys();
        if (broken.length > 0) {
            return outcome(false, '无法解析: ' + broken.join(', '), broken.length);
        }
        return outcome(true, '检查通过');
    }

    function hex(buffer) {
        return Array.from(new Uint8Array(buffer), function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    }

    async function checkSecurity() {
        if (!window.isSecureContext) {
            return outcome(false, '非安全上下文');
        }
        const crypto = window.crypto;
        if (!crypto || !crypto.subtle || typeof crypto.getRandomValues !== 'function') {
            return outcome(false, 'Web Crypto 不可用');
        }
        try {
            const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
            if (hex(digest) !== SHA256_ABC) {
                return outcome(false, 'SHA-256 校验失败');
            }
            const random = crypto.getRandomValues(new Uint8Array(32));
            if (random.every(function (b) { return b === 0; })) {
                return outcome(false, '随机数生成失败');
            }
        } catch (error) {
            return outcome(false, 'Web Crypto 出错: ' + errorText(error));
        }
        return outcome(true, '检查通过');
    }

    // Compares dotted version numbers ("v1.2.0" reads as 1.2.0).
    function compareVersions(a, b) {
        const left = String(a).replace(/^v/i, '').split('.').map(function (p) { return parseInt(p, 10) || 0; });
        const right = String(b).replace(/^v/i, '').split('.').map(function (p) { return parseInt(p, 10) || 0; });
        for (let i = 0; i < Math.max(left.length, right.length); i++) {
            const diff = (left[i] || 0) - (right[i] || 0);
            if (diff !== 0) {
                return diff;
            }
        }
        return 0;
    }

    // The service names the latest client version; behind it, the check fails.
    // Without a version of its own the page can only tell that the service answered.
    async function checkUpdates() {
        const reply = await timedRequest('/system/version');
        if (reply.failure) {
            return outcome(false, '版本服务: ' + reply.failure);
        }
        if (!reply.response.ok) {
            return outcome(false, '版本服务: HTTP ' + reply.response.status);
        }
        const body = await replyJson(reply.response);
        const latest = body && body.success === true && body.data ? body.data.latestVersion : null;
        if (typeof latest !== 'string' || latest === '') {
            return outcome(false, '版本服务: 无效的版本信息');
        }
        const own = ownVersion();
        if (own && compareVersions(own, latest) < 0) {
            return outcome(false, '发现新版本 ' + latest);
        }
        return outcome(true, '检查通过');
    }

    const CHECKS = {
        network: checkNetwork,
        api: checkApi,
        storage: checkStorage,
        cpu: checkCpu,
        memory: checkMemory,
        database: checkDatabase,
        security: checkSecurity,
        updates: checkUpdates
    };

    // One result; never rejects, whatever the check ran into.
    async function runDiagnosticTest(test) {
        const started = performance.now();
        let result;
        try {
            const check = test && CHECKS[test.id];
            result = check ? await check() : outcome(false, '未知的检查项目');
        } catch (error) {
            result = outcome(false, '检查出错: ' + errorText(error));
        }
        return {
            id: test ? test.id : null,
            name: test ? test.name : '',
            icon: test ? test.icon : '',
            passed: result.passed,
            duration: Math.round(performance.now() - started),
            details: result.details,
            value: result.value,
            timestamp: new Date().toISOString()
        };
    }

    // ---- Rendering ----

    function shown(value) {
        return typeof value === 'string' || typeof value === 'number' ? String(value) : '-';
    }

    function resultRow(result) {
        const row = element('div', 'diag-row');
        row.appendChild(element('span', 'diag-icon', shown(result.icon)));
        const body = element('div', 'diag-body');
        body.appendChild(element('div', 'diag-name', shown(result.name)));
        body.appendChild(element('div', 'diag-detail', shown(result.details)));
        row.appendChild(body);
        const side = element('div', 'diag-side');
        side.appendChild(element('span', 'diag-duration', shown(result.duration) + 'ms'));
        side.appendChild(result.passed
            ? element('span', 'diag-badge diag-pass', '✅ 通过')
            : element('span', 'diag-badge diag-fail', '❌ 失败'));
        row.appendChild(side);
        return row;
    }

    function renderDiagnosticResults(results) {
        const container = document.getElementById('diagnostic-items');
        if (!container) {
            return;
        }
        const fragment = document.createDocumentFragment();
        (Array.isArray(results) ? results : []).forEach(function (result) {
            if (result && typeof result === 'object') {
                fragment.appendChild(resultRow(result));
            }
        });
        container.replaceChildren(fragment);
    }

    function summaryStatus(passed, total) {
        if (passed === total) {
            return '健康';
        }
        return passed > 0.7 * total ? '良好' : '警告';
    }

    function updateDiagnosticSummary(results) {
        const list = (Array.isArray(results) ? results : []).filter(function (r) { return r && typeof r === 'object'; });
        if (list.length === 0) {
            return;
        }
        const passed = list.filter(function (r) { return r.passed === true; }).length;
        setText('diag-system-status', summaryStatus(passed, list.length));
        setText('diag-system-caption', passed === list.length ? '所有检查通过' : passed + '/' + list.length + ' 项检查通过');

        // The network check's own round trip, so the card and the row agree.
        const network = list.find(function (r) { return r.id === 'network'; });
        if (network) {
            setText('diag-network-status', network.passed ? '正常' : '异常');
            setText('diag-network-latency', typeof network.value === 'number' ? network.value + 'ms' : '—');
        }
        const storage = list.find(function (r) { return r.id === 'storage'; });
        if (storage) {
            const measured = typeof storage.value === 'number';
            setText('diag-storage-status', storage.passed ? '充足' : (measured ? '不足' : '未知'));
            setText('diag-storage-free', measured ? storage.value.toFixed(2) + ' GB' : '—');
        }
    }

    // ---- Full run ----

    let running = false;

    // One run at a time: a second click while the checks run is ignored, so
    // two runs never overwrite each other's rows.
    async function runFullDiagnostics() {
        if (running) {
            return;
        }
        running = true;
        const button = document.getElementById('diag-run-btn');
        if (button) {
            button.disabled = true;
        }
        try {
            log('info', '🔍 开始运行完整系统诊断...');
            const container = document.getElementById('diagnostic-items');
            if (container) {
                container.replaceChildren(element('div', 'diag-running', '正在诊断...'));
            }
            const results = [];
            for (const test of diagnosticTests) {
                await wait(STEP_WAIT);
                results.push(await runDiagnosticTest(test));
                renderDiagnosticResults(results);
            }
            log('success', '✅ 系统诊断完成');
            const failed = results.filter(function (r) { return !r.passed; });
            if (failed.length > 0) {
                log('warn', '⚠️ ' + failed.length + ' 项检查未通过: ' + failed.map(function (r) { return r.name; }).join(', '));
            }
            updateDiagnosticSummary(results);
            return results;
        } finally {
            running = false;
            if (button) {
                button.disabled = false;
            }
        }
    }

    // ---- Exports ----

    function logEntries() {
        return typeof logs !== 'undefined' && Array.isArray(logs) ? logs : [];
    }

    function levelOf(entry) {
        return typeof entry.level === 'string' ? entry.level : shownText(entry.level);
    }

    function shownText(value) {
        if (typeof value === 'string') {
            return value;
        }
        try {
            return String(value);
        } catch (e) {
            return '-';
        }
    }

    function exportLine(entry) {
        return '[' + shownText(entry.time) + '] [' + levelOf(entry).toUpperCase() + '] ' + shownText(entry.message);
    }

    function offer(text, fileName, type) {
        if (typeof offerDownload === 'function') {
            offerDownload(text, fileName, type);
        }
    }

    function exportSystemLogs() {
        const text = logEntries().filter(Boolean).map(exportLine).join('\n');
        offer(text, 'system-logs-' + Date.now() + '.txt', 'text/plain');
        log('success', '📄 系统日志已导出');
    }

    function exportErrorLogs() {
        const text = logEntries().filter(function (entry) {
            if (!entry) {
                return false;
            }
            const level = levelOf(entry).toLowerCase();
            return level === 'error' || level === 'warn';
        }).map(exportLine).join('\n');
        offer(text, 'error-logs-' + Date.now() + '.txt', 'text/plain');
        log('success', '❌ 错误日志已导出');
    }

    function exportDiagReport() {
        const report = {
            timestamp: new Date().toISOString(),
            // The program's own version as the host hands it to the page;
            // a page without it does not know its version.
            version: ownVersion() || 'unknown',
            system: {
                os: navigator.platform,
                browser: navigator.userAgent,
                resolution: screen.width + 'x' + screen.height
            },
            diagnostics: diagnosticTests.map(function (test) {
                return { id: test.id, name: test.name, icon: test.icon };
            }),
            logs: logEntries().slice(-REPORT_LOG_ENTRIES)
        };
        offer(JSON.stringify(report, null, 2), 'diagnostic-report-' + Date.now() + '.json', 'application/json');
        log('success', '📊 诊断报告已导出');
    }

    // ---- Repairs ----

    function failRepair(logText, alertText) {
        log('ERROR', logText);
        alert(alertText);
    }

    // Removes the client's stored JSON values that no longer parse; the
    // readable ones are left as they are.
    const repairDatabase = oneAtATime(async function () {
        if (!confirm('确定要修复数据库吗？\n\n此操作可能需要几分钟时间。')) {
            return;
        }
        log('info', '💾 正在修复数据库...');
        await wait(2000);
        let checked;
        let removed;
        try {
            const problem = probeStorage();
            if (problem) {
                throw new Error('本地存储不可写: ' + problem);
            }
            checked = ownedJsonKeys().length;
            removed = unreadableKeys();
            removed.forEach(function (key) { localStorage.removeItem(key); });
            const left = unreadableKeys();
            if (left.length > 0) {
                throw new Error('无法移除: ' + left.join(', '));
            }
        } catch (error) {
            failRepair('❌ 数据库修复失败: ' + errorText(error), '❌ 数据库修复失败！\n' + errorText(error));
            return;
        }
        const summary = removed.length > 0
            ? '已移除 ' + removed.length + ' 项无法读取的数据: ' + removed.join(', ')
            : '已检查 ' + checked + ' 项数据，均可读取';
        log('info', '💾 ' + summary);
        log('success', '✅ 数据库修复完成');
        alert('✅ 数据库修复成功！\n' + summary);
    });

    function sessionStorageBytes() {
        let bytes = 0;
        for (let i = 0; i < sessionStorage.length; i++) {
            const key = sessionStorage.key(i) || '';
            // The engines count stored text in UTF-16 code units.
            bytes += (key.length + (sessionStorage.getItem(key) || '').length) * 2;
        }
        return bytes;
    }

    async function cacheBytes(cache) {
        let bytes = 0;
        const requests = await cache.keys();
        for (const request of requests) {
            const response = await cache.match(request);
            if (response) {
                bytes += (await response.blob()).size;
            }
        }
        return bytes;
    }

    // The page's temporary data: Cache Storage and this session's storage.
    // Returns the bytes removed; throws with what was removed so far.
    async function removeTemporaryData() {
        let removed = 0;
        const sessionBytes = sessionStorageBytes();
        sessionStorage.clear();
        if (sessionStorage.length !== 0) {
            throw Object.assign(new Error('会话存储未能清空'), { removed: removed });
        }
        removed += sessionBytes;
        if (window.caches && typeof window.caches.keys === 'function') {
            const names = await caches.keys();
            for (const name of names) {
                const bytes = await cacheBytes(await caches.open(name));
                if (!(await caches.delete(name))) {
                    throw Object.assign(new Error('缓存 ' + name + ' 未能删除'), { removed: removed });
                }
                removed += bytes;
            }
        }
        return removed;
    }

    const clearTempFiles = oneAtATime(async function () {
        if (!confirm('确定要清理临时文件吗？')) {
            return;
        }
        log('info', '🧹 正在清理临时文件...');
        await wait(1500);
        let bytes;
        try {
            bytes = await removeTemporaryData();
        } catch (error) {
            const done = error && typeof error.removed === 'number' ? '（已清理 ' + (error.removed / MB).toFixed(2) + ' MB）' : '';
            failRepair('❌ 清理临时文件失败: ' + errorText(error) + done, '❌ 清理失败！\n' + errorText(error) + done);
            return;
        }
        const size = (bytes / MB).toFixed(2);
        log('success', '✅ 已清理 ' + size + ' MB 临时文件');
        alert('✅ 清理完成！\n释放了 ' + size + ' MB 空间');
    });

    // The page keeps no connection of its own: reconnecting means the
    // service answers its health route again.
    const resetNetwork = oneAtATime(async function () {
        if (!confirm('确定要重置网络配置吗？\n\n将重新连接到服务器。')) {
            return;
        }
        log('info', '🌐 正在重置网络...');
        await wait(1000);
        const reply = await timedRequest('/health');
        let problem = null;
        if (reply.failure) {
            problem = reply.failure === '超时' ? '服务器响应超时' : '无法连接到服务器';
        } else if (!reply.response.ok) {
            problem = '服务器返回 HTTP ' + reply.response.status;
        }
        if (problem) {
            failRepair('❌ 网络重置失败: ' + problem, '❌ 网络重置失败！\n' + problem);
            return;
        }
        log('success', '✅ 网络重置完成');
        alert('✅ 网络重置成功！\n延迟: ' + reply.ms + 'ms');
    });

    window.diagnosticTests = diagnosticTests;
    window.runFullDiagnostics = runFullDiagnostics;
    window.runDiagnosticTest = runDiagnosticTest;
    window.renderDiagnosticResults = renderDiagnosticResults;
    window.updateDiagnosticSummary = updateDiagnosticSummary;
    window.exportSystemLogs = exportSystemLogs;
    window.exportErrorLogs = exportErrorLogs;
    window.exportDiagReport = exportDiagReport;
    window.repairDatabase = repairDatabase;
    window.clearTempFiles = clearTempFiles;
    window.resetNetwork = resetNetwork;
})();
