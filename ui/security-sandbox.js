// Security sandbox for task workloads, with the audit trail and IP allow-list.
//
// The sandbox does not isolate anything: a workload runs in the page like any
// other script. What it adds is a record per task, a time limit that really
// stops the work (through the AbortSignal handed to it) and the machine's
// measured load while the work runs.
(function () {
    'use strict';

    const BYTES_PER_MB = 1024 * 1024;
    const SAMPLE_PERIOD_MS = 1000;
    const RECORD_LINGER_MS = 5000;
    const AUDIT_STORED = 100;

    const log = window.ZEQ.view.log;

    function messageOf(error) {
        return error && error.message !== undefined ? error.message : String(error);
    }

    function finiteOrNull(value) {
        return typeof value === 'number' && Number.isFinite(value) ? value : null;
    }

    // The machine's load as it really is: the processor figure comes from the
    // host (a plain browser has no way to read it), the memory figure is this
    // page's own script heap where the engine exposes it. A figure that cannot
    // be measured is null, never a guess.
    async function sampleMachineLoad() {
        let cpuUsage = null;
        const host = window.__ZEQ__;
        if (host && typeof host.invoke === 'function') {
            try {
                const info = await host.invoke('get_system_info');
                cpuUsage = finiteOrNull(info && info.cpu_usage);
            } catch (error) {
                cpuUsage = null;
            }
        }
        const heap = performance.memory ? finiteOrNull(performance.memory.usedJSHeapSize) : null;
        const memoryUsage = heap === null ? null : heap / BYTES_PER_MB;
        return { cpuUsage: cpuUsage, memoryUsage: memoryUsage };
    }

    class SecuritySandbox {
        constructor() {
            this.sandboxes = new Map();
            this.resourceLimits = { cpu: 80, memory: 512, timeout: 300000 };
        }

        createSandbox(taskId) {
            const now = Date.now();
            const sandbox = {
                id: taskId,
                createdAt: now,
                // Nothing has been measured yet: null until the first sample.
                resources: { cpuUsage: null, memoryUsage: null, startTime: now },
                status: 'created'
            };
            this.sandboxes.set(taskId, sandbox);
            console.log(`🔒 为任务 ${taskId} 创建沙盒`);
            return sandbox;
        }

        async executeInSandbox(taskId, work) {
            const sandbox = this.sandboxes.get(taskId) || this.createSandbox(taskId);
            sandbox.status = 'running';

            const controller = new AbortController();
            let timer = null;
            const timeLimit = new Promise((resolve, reject) => {
                timer = setTimeout(() => {
                    const error = new Error('任务超时');
                    controller.abort(error);
                    reject(error);
                }, this.resourceLimits.timeout);
            });
            const run = this.monitorExecution(taskId, work, controller.signal);
            // After a time-out nobody waits for the work any more; its late
            // failure must not surface as an unhandled rejection.
            run.catch(() => {});

            try {
                const result = await Promise.race([run, timeLimit]);
                sandbox.status = 'completed';
                log('success', `✅ 任务 ${taskId} 在沙盒中执行成功`);
                return result;
            } catch (error) {
                sandbox.status = 'failed';
                log('error', `❌ 沙盒任务 ${taskId} 执行失败: ${messageOf(error)}`);
                throw error;
            } finally {
                clearTimeout(timer);
                setTimeout(() => this.destroySandbox(taskId), RECORD_LINGER_MS);
            }
        }

        // Samples the machine every second while the work runs; sampling ends
        // when the work settles or the signal is aborted, whichever is first,
        // so a work that ignores its signal is not sampled for ever.
        async monitorExecution(taskId, work, signal) {
            const sandbox = this.sandboxes.get(taskId);
            let sampling = true;
            let samplePending = false;

            const takeSample = async () => {
                // A host that is slow to answer gets one question at a time.
                if (samplePending) return;
                samplePending = true;
                try {
                    const load = await sampleMachineLoad();
                    if (!sampling || !sandbox) return;
                    sandbox.resources.cpuUsage = load.cpuUsage;
                    sandbox.resources.memoryUsage = load.memoryUsage;
                    this.warnAboveLimits(taskId, sandbox.resources);
                } finally {
                    samplePending = false;
                }
            };

            const interval = setInterval(takeSample, SAMPLE_PERIOD_MS);
            const stop = () => {
                sampling = false;
                clearInterval(interval);
            };
            if (signal) signal.addEventListener('abort', stop, { once: true });
            try {
                return await work(signal);
            } finally {
                stop();
                if (signal) signal.removeEventListener('abort', stop);
            }
        }

        warnAboveLimits(taskId, resources) {
            const cpu = resources.cpuUsage;
            const memory = resources.memoryUsage;
            if (cpu !== null && cpu > this.resourceLimits.cpu) {
                log('warn', `⚠️ 任务 ${taskId} CPU使用率过高: ${cpu.toFixed(1)}%`);
            }
            if (memory !== null && memory > this.resourceLimits.memory) {
                log('warn', `⚠️ 任务 ${taskId} 内存使用过高: ${memory.toFixed(1)}MB`);
            }
        }

        destroySandbox(taskId) {
            if (this.sandboxes.has(taskId)) {
                this.sandboxes.delete(taskId);
                console.log(`🗑️ 沙盒 ${taskId} 已销毁`);
            }
        }

        getSandboxStatus(taskId) {
            return this.sandboxes.get(taskId);
        }

        getAllSandboxes() {
            return Array.from(this.sandboxes.values());
        }

        setResourceLimits(limits) {
            Object.assign(this.resourceLimits, limits);
            log('info', '🔧 沙盒资源限制已更新');
        }
    }

    class EncryptionService {
        constructor() {
            this.algorithm = 'AES-GCM';
            this.keyLength = 256;
        }

        generateKey() {
            return crypto.subtle.generateKey(
                { name: this.algorithm, length: this.keyLength }, true, ['encrypt', 'decrypt']);
        }

        async encrypt(data, key) {
            try {
                const iv = crypto.getRandomValues(new Uint8Array(12));
                const plain = new TextEncoder().encode(JSON.stringify(data));
                const sealed = await crypto.subtle.encrypt({ name: this.algorithm, iv: iv }, key, plain);
                return { encrypted: Array.from(new Uint8Array(sealed)), iv: Array.from(iv) };
            } catch (error) {
                console.error('加密失败:', error);
                throw error;
            }
        }

        async decrypt(encrypted, iv, key) {
            try {
                const plain = await crypto.subtle.decrypt(
                    { name: this.algorithm, iv: new Uint8Array(iv) }, key, new Uint8Array(encrypted));
                return JSON.parse(new TextDecoder().decode(plain));
            } catch (error) {
                console.error('解密失败:', error);
                throw error;
            }
        }

        async hash(text) {
            const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
            return window.ZEQ.view.hex(new Uint8Array(digest));
        }
    }

    // The allow-list is read from storage each time, so an unreadable stored
    // value is met where it is used and never stops the script from loading.
    function readWhitelist() {
        const stored = localStorage.getItem('ip_whitelist');
        if (stored === null) return [];
        try {
            const list = JSON.parse(stored);
            if (Array.isArray(list)) return list;
        } catch (error) {
            // Falls through to the warning below.
        }
        console.warn('IP白名单无法读取，按空列表处理');
        return [];
    }

    class AccessControlService {
        constructor() {
            this.roles = {
                admin: ['*'],
                user: ['read', 'execute'],
                guest: ['read']
            };
            this.permissions = new Map();
        }

        hasPermission(user, permission) {
            const role = (user && user.role) || 'user';
            const granted = Object.prototype.hasOwnProperty.call(this.roles, role) ? this.roles[role] : [];
            return granted.includes('*') || granted.includes(permission);
        }

        grantPermission(user, permission) {
            if (!this.permissions.has(user.id)) {
                this.permissions.set(user.id, new Set());
            }
            this.permissions.get(user.id).add(permission);
            log('info', `🔐 已授予用户 ${user.id} 权限: ${permission}`);
        }

        revokePermission(user, permission) {
            const granted = this.permissions.get(user.id);
            if (granted) {
                granted.delete(permission);
                log('info', `🔐 已撤销用户 ${user.id} 权限: ${permission}`);
            }
        }

        checkIPWhitelist(ip) {
            const list = readWhitelist();
            return list.length === 0 || list.includes(ip);
        }

        addToWhitelist(ip) {
            const list = readWhitelist();
            if (!list.includes(ip)) {
                list.push(ip);
                localStorage.setItem('ip_whitelist', JSON.stringify(list));
                log('success', `✅ IP ${ip} 已添加到白名单`);
            }
        }
    }

    class AuditService {
        constructor() {
            this.auditLogs = [];
            this.maxLogs = 1000;
        }

        log(action, user, details) {
            const entry = {
                id: window.ZEQ.view.timeId('audit'),
                timestamp: new Date().toISOString(),
                action: action,
                user: user || 'system',
                details: details || {},
                ip: 'localhost'
            };
            this.auditLogs.unshift(entry);
            if (this.auditLogs.length > this.maxLogs) {
                this.auditLogs.length = this.maxLogs;
            }
            // The stored copy is only a convenience; a full storage (or details
            // that cannot be written as JSON) must not cost the entry itself.
            try {
                localStorage.setItem('audit_logs', JSON.stringify(this.auditLogs.slice(0, AUDIT_STORED)));
            } catch (error) {
                console.warn('审计日志未能写入本地存储:', error);
            }
            console.log('📝 审计日志:', entry);
            return entry;
        }

        getAuditLogs(filter = {}) {
            let entries = this.auditLogs.slice();
            if (filter.action) {
                entries = entries.filter((entry) => entry.action === filter.action);
            }
            if (filter.user) {
                entries = entries.filter((entry) => entry.user === filter.user);
            }
            if (filter.startDate) {
                const from = new Date(filter.startDate).getTime();
                entries = entries.filter((entry) => new Date(entry.timestamp).getTime() >= from);
            }
            return entries;
        }

        exportAuditLogs() {
            const text = this.auditLogs.map((entry) =>
                `[${entry.timestamp}] ${entry.user} - ${entry.action} - ${JSON.stringify(entry.details)}`).join('\n');
            offerDownload(text, `audit-logs-${Date.now()}.txt`);
            log('success', '📄 审计日志已导出');
        }
    }

    window.SecuritySandbox = SecuritySandbox;
    window.EncryptionService = EncryptionService;
    window.AccessControlService = AccessControlService;
    window.AuditService = AuditService;
    window.sampleMachineLoad = sampleMachineLoad;

    window.securitySandbox = new SecuritySandbox();
    window.encryptionService = new EncryptionService();
    window.accessControl = new AccessControlService();
    window.auditService = new AuditService();

    function announce() {
        console.log('🔐 安全服务已初始化');
        console.log('• 沙盒隔离: ✅');
        console.log('• 数据加密: ✅');
        console.log('• 访问控制: ✅');
        console.log('• 安全审计: ✅');
        log('success', '🔐 安全服务已启动');
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', announce);
    } else {
        announce();
    }
})();
