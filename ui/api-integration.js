// The endpoint table, the automation route's service calls, and the automation
// service that works a restored session. The client itself is ZEQ.api's.

const API_ENDPOINTS = {
    LOGIN: '/auth/login',
    REGISTER: '/auth/register',
    LOGOUT: '/auth/logout',
    REFRESH_TOKEN: '/auth/refresh',
    USER_PROFILE: '/users/profile',
    USER_EARNINGS: '/users/earnings',
    USER_WALLET: '/users/wallet',
    NODE_REGISTER: '/compute/clients/register',
    NODE_HEARTBEAT: '/compute/clients/heartbeat',
    NODE_INFO: '/compute/nodes',
    NODE_STATUS: '/compute/nodes/status',
    TASK_PULL: '/compute/tasks/pull',
    TASK_SUBMIT: '/compute/tasks/result',
    TASK_HISTORY: '/compute/tasks/history',
    TASK_STATUS: '/compute/tasks/status',
    EARNINGS_STATS: '/earnings/stats',
    EARNINGS_HISTORY: '/earnings/history',
    EARNINGS_DAILY: '/earnings/daily',
    WALLET_INFO: '/blockchain/wallet/info',
    WALLET_BALANCE: '/blockchain/wallet/balance',
    WALLET_TRANSACTIONS: '/zeq-transactions',
    WALLET_TRANSFER: '/blockchain/wallet/transfer',
    REFERRAL_INFO: '/referral/info',
    REFERRAL_USERS: '/referral/users',
    REFERRAL_STATS: '/referral/stats',
    SYSTEM_STATUS: '/system/status',
    SYSTEM_CONFIG: '/system/config'
};
window.API_ENDPOINTS = API_ENDPOINTS;

const apiClient = new ZEQ.api.APIClient();
window.apiClient = apiClient;

window.productionAPI = {
    login: function (email, password) {
        return apiClient.post(API_ENDPOINTS.LOGIN, { email: email, password: password });
    },
    registerNode: function (nodeInfo) {
        return apiClient.post(API_ENDPOINTS.NODE_REGISTER, nodeInfo);
    },
    sendHeartbeat: function (nodeId, stats, options) {
        const record = Object.assign({
            nodeId: nodeId,
            timestamp: new Date().toISOString(),
            status: 'online'
        }, stats);
        return apiClient.post(API_ENDPOINTS.NODE_HEARTBEAT, record, options);
    },
    pullTasks: function (nodeId, capabilities) {
        return apiClient.post(API_ENDPOINTS.TASK_PULL, { nodeId: nodeId, capabilities: capabilities, maxTasks: 5 });
    },
    submitTaskResult: function (taskId, result) {
        return apiClient.post(API_ENDPOINTS.TASK_SUBMIT, { task_id: taskId, result: result });
    },
    getEarningsStats: function () {
        return apiClient.get(API_ENDPOINTS.USER_EARNINGS);
    },
    getWalletInfo: function () {
        return apiClient.get(API_ENDPOINTS.WALLET_INFO);
    },
    getReferralInfo: function () {
        return apiClient.get(API_ENDPOINTS.REFERRAL_INFO);
    },
    getTaskHistory: function () {
        return apiClient.get(API_ENDPOINTS.TASK_HISTORY);
    }
};

// The host's last load reading and the island's measured latency, through
// the page's one source of machine figures; null where nothing is measured.
function automationMeasured() {
    const load = window.machineLoad;
    const latest = load ? load.latest() : null;
    const latency = load ? load.latency() : null;
    return {
        cpu: latest && Number.isFinite(latest.cpu) ? latest.cpu : null,
        memory: latest && latest.memory && Number.isFinite(latest.memory.percent) ? latest.memory.percent : null,
        latency: Number.isFinite(latency) ? latency : null
    };
}

function automationRunningTaskCount() {
    const queue = window.globalTaskQueue;
    if (!queue || typeof queue.getRunningTasks !== 'function') {
        return 0;
    }
    return queue.getRunningTasks().length;
}

// A second runner beside the session's background services (modules/node.js): it works only a
// session that was already stored when the page opened, and hands its tasks
// straight to the real executor instead of the queue.
class AutomationService {
    constructor() {
        this.loops = new ZEQ.node.NodeLoops(() => this.sendHeartbeat(), () => this.pullAndProcessTasks());
        this.isRunning = false;
    }

    start() {
        if (this.isRunning) {
            return;
        }
        this.isRunning = true;
        console.log('🚀 自动化服务启动');
        this.startHeartbeat();
        this.startTaskPull();
        ZEQ.log.add('success', '🚀 自动化服务已启动');
    }

    stop() {
        if (!this.isRunning) {
            return;
        }
        this.isRunning = false;
        this.loops.stop();
        console.log('⏸️ 自动化服务停止');
        ZEQ.log.add('info', '⏸️ 自动化服务已停止');
    }

    // Whether and how often the heartbeat and the pull run follows the saved
    // settings (settings-manager.js). Power saving writes longer periods than
    // the built-in 30000 ms into PRODUCTION_CONFIG; a saved period is
    // lengthened in the same proportion.
    schedule() {
        const settings = window.clientSettings;
        const heartbeat = settings ? settings.heartbeat() : { enabled: true, periodMs: 30000, timeoutMs: null };
        const pull = settings ? settings.taskPull() : { enabled: true, periodMs: 30000 };
        const config = ZEQ.api.config;
        return {
            heartbeat: Object.assign({}, heartbeat, { periodMs: heartbeat.periodMs * config.HEARTBEAT_INTERVAL / 30000 }),
            pull: Object.assign({}, pull, { periodMs: pull.periodMs * config.TASK_PULL_INTERVAL / 30000 })
        };
    }

    // New periods take effect at once; nothing is sent or pulled early.
    restartTimers() {
        if (this.isRunning) {
            this.startHeartbeat(false);
            this.startTaskPull(false);
        }
    }

    startHeartbeat(runNow = true) {
        this.loops.heartbeat.start(this.schedule().heartbeat, runNow);
    }

    async sendHeartbeat() {
        const storedNodeId = localStorage.getItem('nodeId');
        if (!storedNodeId) {
            return;
        }
        try {
            const timeout = this.schedule().heartbeat.timeoutMs;
            await window.productionAPI.sendHeartbeat(storedNodeId, this.collectSystemStats(), timeout ? { timeout: timeout } : undefined);
            console.log('💓 心跳发送成功');
        } catch (error) {
            console.error('💓 心跳发送失败:', error);
        }
    }

    startTaskPull(runNow = true) {
        this.loops.pull.start(this.schedule().pull, runNow);
    }

    async pullAndProcessTasks() {
        const storedNodeId = localStorage.getItem('nodeId');
        if (!storedNodeId) {
            return;
        }
        try {
            const capabilities = {
                cpu: await ZEQ.node.machineProcessors.settled(),
                memory: ZEQ.node.machineMemoryGiB(),
                gpu: false
            };
            const response = await window.productionAPI.pullTasks(storedNodeId, capabilities);
            const tasks = response && response.success && response.data ? response.data.tasks : null;
            if (!Array.isArray(tasks) || tasks.length === 0) {
                return;
            }
            ZEQ.log.add('success', '📥 拉取到 ' + tasks.length + ' 个新任务');
            for (const task of tasks) {
                await this.processTask(task);
            }
        } catch (error) {
            console.error('📥 任务拉取失败:', error);
        }
    }

    async processTask(task) {
        const id = task && task.id;
        // The service may put anything in these; the log says "-" for what is no text.
        const shownId = TaskFields.logText(id);
        try {
            ZEQ.log.add('info', '⚡ 开始处理真实任务: ' + shownId + ' [' + TaskFields.logText(task.type || 'compute') + ']');
            // The real executor arrives with its own script; until then a task
            // on this route fails in the log instead of breaking the loop.
            if (typeof window.executeRealTask !== 'function') {
                throw new Error('executeRealTask is not available');
            }
            await window.executeRealTask(task);
            console.log('✅ 真实任务完成: ', id);
        } catch (error) {
            console.error(error);
            ZEQ.log.add('error', '❌ 任务处理失败: ' + shownId);
        }
    }

    collectSystemStats() {
        const measured = automationMeasured();
        return {
            cpuUsage: measured.cpu,
            memoryUsage: measured.memory,
            networkLatency: measured.latency,
            activeTasks: automationRunningTaskCount(),
            timestamp: new Date().toISOString()
        };
    }
}

const automationService = new AutomationService();
window.automationService = automationService;

document.addEventListener('DOMContentLoaded', function () {
    if (apiClient.getToken()) {
        setTimeout(function () { automationService.start(); }, 3000);
    }
});
