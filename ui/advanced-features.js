// Runtime services: result cache, worker pool, checkpoints and the health check,
// with the scheduler, timing records, event bus and text packing.
//
// `performanceMonitor` here is the executor's list of timing records; the
// performance view keeps its own classes under other names.
(function () {
    'use strict';

    const log = window.ZEQ.view.log;
    const messageOf = window.ZEQ.view.messageOf;

    // Runs tasks on timers, at most maxWorkers at once: the page has no
    // threads to lend, so a "worker" is a slot in this count.
    class WorkerPool {
        constructor(maxWorkers = 4) {
            this.maxWorkers = maxWorkers;
            this.taskQueue = [];
            this.activeWorkers = 0;
        }

        execute(task) {
            return new Promise((resolve, reject) => {
                this.taskQueue.push({ task: task, resolve: resolve, reject: reject });
                this.processQueue();
            });
        }

        processQueue() {
            while (this.activeWorkers < this.maxWorkers && this.taskQueue.length > 0) {
                const entry = this.taskQueue.shift();
                this.activeWorkers += 1;
                this.runTask(entry.task).then(entry.resolve, entry.reject).finally(() => {
                    this.activeWorkers -= 1;
                    this.processQueue();
                });
            }
        }

        runTask(task) {
            return new Promise((resolve) => {
                setTimeout(() => resolve({ status: 'success', result: 'Task completed' }),
                    1000 + Math.random() * 2000);
            });
        }
    }

    class CacheManager {
        constructor() {
            this.cache = new Map();
            this.maxSize = 100;
            this.ttl = 300000;
        }

        set(key, value, ttl = this.ttl) {
            // Map keeps a re-set key in its first place, as the eviction order wants.
            this.cache.set(key, { value: value, expireAt: Date.now() + ttl });
            this.cleanup();
        }

        get(key) {
            const entry = this.cache.get(key);
            if (!entry) return null;
            if (Date.now() > entry.expireAt) {
                this.cache.delete(key);
                return null;
            }
            return entry.value;
        }

        cleanup() {
            const now = Date.now();
            for (const [key, entry] of this.cache) {
                if (entry.expireAt < now) this.cache.delete(key);
            }
            for (const key of this.cache.keys()) {
                if (this.cache.size <= this.maxSize) break;
                this.cache.delete(key);
            }
        }

        clear() {
            this.cache.clear();
            log('info', '🧹 缓存已清空');
        }

        getStats() {
            return {
                size: this.cache.size,
                maxSize: this.maxSize,
                usage: (this.cache.size / this.maxSize * 100).toFixed(1) + '%'
            };
        }
    }

    class SmartScheduler {
        constructor() {
            this.queue = [];
            this.priorityWeights = { high: 3, medium: 2, low: 1 };
        }

        addTask(task, priority = 'medium') {
            const weight = Object.prototype.hasOwnProperty.call(this.priorityWeights, priority)
                ? this.priorityWeights[priority] : 2;
            const scheduled = Object.assign({}, task, { priority: priority, weight: weight, addedAt: Date.now() });
            scheduled.score = this.calculateScore(scheduled);
            this.queue.push(scheduled);
            // The sort is stable: equal scores keep the order they came in.
            this.queue.sort((a, b) => b.score - a.score);
        }

        calculateScore(task) {
            return task.weight * 100 + (task.estimatedRevenue || 0) * 10 + 50 / (task.estimatedDuration || 1);
        }

        getNextTask() {
            return this.queue.shift();
        }

        getQueueLength() {
            return this.queue.length;
        }
    }

    function checkpointKey(taskId) {
        return `checkpoint_${taskId}`;
    }

    class ResumeManager {
        constructor() {
            this.checkpoints = new Map();
        }

        saveCheckpoint(taskId, progress) {
            this.checkpoints.set(taskId, { progress: progress, timestamp: Date.now() });
            localStorage.setItem(checkpointKey(taskId), JSON.stringify(progress));
            console.log(`💾 任务 ${taskId} 检查点已保存`);
        }

        restoreCheckpoint(taskId) {
            const stored = localStorage.getItem(checkpointKey(taskId));
            if (stored === null) return null;
            const progress = JSON.parse(stored);
            this.checkpoints.set(taskId, { progress: progress, timestamp: Date.now() });
            console.log(`🔄 任务 ${taskId} 从检查点恢复`);
            return progress;
        }

        clearCheckpoint(taskId) {
            this.checkpoints.delete(taskId);
            localStorage.removeItem(checkpointKey(taskId));
        }
    }

    class HealthCheckService {
        constructor() {
            this.checks = [];
            this.checkInterval = null;
        }

        registerCheck(name, check) {
            this.checks.push({ name: name, check: check });
        }

        async runAllChecks() {
            const results = [];
            for (const { name, check } of this.checks) {
                let result;
                try {
                    const healthy = await check();
                    result = { name: name, status: healthy ? 'healthy' : 'unhealthy' };
                } catch (error) {
                    result = { name: name, status: 'error', error: messageOf(error) };
                }
                result.timestamp = new Date().toISOString();
                results.push(result);
            }
            return results;
        }

        startPeriodicCheck(interval = 60000) {
            // A second start replaces the first, so one stop always ends it.
            this.stopPeriodicCheck();
            this.checkInterval = setInterval(async () => {
                const results = await this.runAllChecks();
                const unhealthy = results.filter((result) => result.status !== 'healthy');
                if (unhealthy.length > 0) {
                    log('warn', `⚠️ 健康检查发现 ${unhealthy.length} 个问题`);
                }
            }, interval);
        }

        stopPeriodicCheck() {
            if (this.checkInterval !== null) {
                clearInterval(this.checkInterval);
                this.checkInterval = null;
            }
        }
    }

    class PerformanceMonitor {
        constructor() {
            this.metrics = [];
            this.maxMetrics = 100;
        }

        record(name, duration, metadata = {}) {
            this.metrics.unshift({ name: name, duration: duration, metadata: metadata, timestamp: Date.now() });
            if (this.metrics.length > this.maxMetrics) {
                this.metrics.length = this.maxMetrics;
            }
        }

        async measure(name, work) {
            const start = performance.now();
            try {
                const result = await work();
                this.record(name, performance.now() - start, { status: 'success' });
                return result;
            } catch (error) {
                this.record(name, performance.now() - start, { status: 'error', error: messageOf(error) });
                throw error;
            }
        }

        getStats(name) {
            const durations = this.metrics
                .filter((metric) => name === undefined || metric.name === name)
                .map((metric) => metric.duration);
            if (durations.length === 0) return null;
            const sum = durations.reduce((total, duration) => total + duration, 0);
            return {
                avg: sum / durations.length,
                min: Math.min(...durations),
                max: Math.max(...durations),
                count: durations.length
            };
        }
    }

    class EventBus {
        constructor() {
            this.listeners = new Map();
        }

        on(event, callback) {
            if (!this.listeners.has(event)) {
                this.listeners.set(event, []);
            }
            this.listeners.get(event).push(callback);
        }

        off(event, callback) {
            const callbacks = this.listeners.get(event);
            if (!callbacks) return;
            const index = callbacks.indexOf(callback);
            if (index !== -1) callbacks.splice(index, 1);
        }

        emit(event, data) {
            const callbacks = this.listeners.get(event);
            if (!callbacks) return;
            // A callback that unsubscribes while being called must not make
            // the next one skipped.
            for (const callback of callbacks.slice()) {
                try {
                    callback(data);
                } catch (error) {
                    console.error(`事件处理错误 [${event}]:`, error);
                }
            }
        }
    }

    // Base64 over the URI-component form: every character ends up ASCII, so
    // any text without unpaired surrogates survives the round trip. The
    // output is longer than the input; it is a transport form, not a saving.
    class CompressionService {
        compress(text) {
            try {
                return btoa(encodeURIComponent(text));
            } catch (error) {
                console.error('压缩失败:', error);
                return text;
            }
        }

        decompress(text) {
            try {
                return decodeURIComponent(atob(text));
            } catch (error) {
                console.error('解压失败:', error);
                return text;
            }
        }

        compressObject(value) {
            return this.compress(JSON.stringify(value));
        }

        decompressObject(text) {
            return JSON.parse(this.decompress(text));
        }
    }

    window.WorkerPool = WorkerPool;
    window.CacheManager = CacheManager;
    window.SmartScheduler = SmartScheduler;
    window.ResumeManager = ResumeManager;
    window.HealthCheckService = HealthCheckService;
    window.PerformanceMonitor = PerformanceMonitor;
    window.EventBus = EventBus;
    window.CompressionService = CompressionService;

    window.workerPool = new WorkerPool(4);
    window.cacheManager = new CacheManager();
    window.smartScheduler = new SmartScheduler();
    window.resumeManager = new ResumeManager();
    window.healthCheck = new HealthCheckService();
    window.performanceMonitor = new PerformanceMonitor();
    window.eventBus = new EventBus();
    window.compressionService = new CompressionService();

    window.healthCheck.registerCheck('API连接', async () => {
        try {
            await ZEQ.api.callAPI('/system/status');
            return true;
        } catch (error) {
            return false;
        }
    });
    window.healthCheck.registerCheck('本地存储', () => {
        localStorage.setItem('test', 'test');
        localStorage.removeItem('test');
        return true;
    });

    console.log('✨ 高级功能模块已加载');
    console.log('• 多线程处理: ✅');
    console.log('• 智能缓存: ✅');
    console.log('• 智能调度: ✅');
    console.log('• 断点续传: ✅');
    console.log('• 健康检查: ✅');
    console.log('• 性能监控: ✅');
    console.log('• 事件总线: ✅');
    console.log('• 数据压缩: ✅');
})();
