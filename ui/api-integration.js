// Service client with its endpoint table, and the automation service that works a restored session.

// The host injects the service address; in a plain browser the bundle falls
// back to the same default the host is built with. This is the page's one copy
// of that default: later scripts read the address from PRODUCTION_CONFIG.
const PRODUCTION_CONFIG = {
    BASE_URL: (window.ZEQ_CONFIG && window.ZEQ_CONFIG.serviceUrl) || 'http://127.0.0.1:8790/api/v1',
    TIMEOUT: 30000,
    RETRY_TIMES: 3,
    RETRY_DELAY: 1000,
    // Power saving writes 60000 into both periods; the automation service
    // reads them when it starts.
    HEARTBEAT_INTERVAL: 30000,
    TASK_PULL_INTERVAL: 30000
};
window.PRODUCTION_CONFIG = PRODUCTION_CONFIG;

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

// The processor count this node reports. The host's web view does not expose
// navigator.hardwareConcurrency (every machine would read as the fallback 4),
// so inside the host the figure is the host's get_system_info cpu_cores; the
// web view's figure stays for a page without a host or when the host cannot
// answer. The host is asked once, as soon as this script runs.
window.machineProcessors = (function () {
    // How long a caller waits for a host that has not answered yet.
    const HOST_ANSWER_WAIT = 1000;
    let hostCount = null;
    let answered = false;

    function browserCount() {
        return navigator.hardwareConcurrency || 4;
    }

    function askHost() {
        const host = window.__ZEQ__;
        if (!host || typeof host.invoke !== 'function') {
            return Promise.resolve();
        }
        return new Promise(function (resolve) { resolve(host.invoke('get_system_info', {})); }).then(function (info) {
            const cores = info && info.cpu_cores;
            if (Number.isInteger(cores) && cores > 0) {
                hostCount = cores;
            }
        }, function (reason) {
            console.warn('无法读取主机处理器数量:', reason);
        });
    }

    const answer = askHost().then(function () { answered = true; });

    function count() {
        return hostCount === null ? browserCount() : hostCount;
    }

    return {
        count: count,
        // The count once the host has answered, or after a short wait at most.
        settled: function () {
            if (answered) {
                return Promise.resolve(count());
            }
            let timer;
            const waited = new Promise(function (resolve) { timer = setTimeout(resolve, HOST_ANSWER_WAIT); });
            return Promise.race([answer, waited]).then(function () {
                clearTimeout(timer);
                return count();
            });
        },
        // Resolves once the host has answered or there is no host.
        answered: answer
    };
})();

function apiClientDelay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// Seconds from a Retry-After header; a missing or unreadable value gives the fallback.
function apiRetryAfterSeconds(response, fallback) {
    const seconds = parseInt(response.headers.get('Retry-After'), 10);
    return Number.isFinite(seconds) && seconds >= 0 ? seconds : fallback;
}

class APIClient {
    constructor() {
        this.baseURL = PRODUCTION_CONFIG.BASE_URL;
        this.token = localStorage.getItem('token') || '';
    }

    setToken(token) {
        this.token = token;
        localStorage.setItem('token', token);
    }

    getToken() {
        return this.token || localStorage.getItem('token');
    }

    clearToken() {
        this.token = '';
        localStorage.removeItem('token');
    }

    getHeaders(customHeaders = {}) {
        const headers = Object.assign({ 'Content-Type': 'application/json' }, customHeaders);
        const token = this.getToken();
        if (token) {
            headers.Authorization = 'Bearer ' + token;
        }
        return headers;
    }

    async request(endpoint, options = {}) {
        const method = options.method || 'GET';
        const body = options.body === undefined ? null : options.body;
        const retryTimes = options.retryTimes === undefined ? PRODUCTION_CONFIG.RETRY_TIMES : options.retryTimes;
        const timeout = options.timeout === undefined ? PRODUCTION_CONFIG.TIMEOUT : options.timeout;
        const url = String(endpoint).startsWith('http') ? endpoint : this.baseURL + endpoint;

        for (let attempt = 0; attempt <= retryTimes; attempt++) {
            try {
                const response = await this.sendOnce(url, method, body, options.headers, timeout);
                if (response.status === 429) {
                    const seconds = apiRetryAfterSeconds(response, 5);
                    // A last attempt refused for rate gives the caller an error
                    // rather than a promise that settles with nothing.
                    if (attempt === retryTimes) {
                        throw new Error('请求过于频繁，请' + seconds + '秒后重试');
                    }
                    await apiClientDelay(seconds * 1000);
                    continue;
                }
                const data = await response.json();
                if (!response.ok) {
                    throw new Error((data && data.message) || 'HTTP ' + response.status);
                }
                return data;
            } catch (error) {
                console.error('API请求失败 (尝试 ' + (attempt + 1) + '/' + (retryTimes + 1) + '):', error);
                if (attempt === retryTimes) {
                    throw error;
                }
                await apiClientDelay(PRODUCTION_CONFIG.RETRY_DELAY * (attempt + 1));
            }
        }
    }

    // One exchange; only the wait for the reply's headers is timed.
    async sendOnce(url, method, body, customHeaders, timeout) {
        const controller = new AbortController();
        let timedOut = false;
        const timer = setTimeout(function () {
            timedOut = true;
            controller.abort();
        }, timeout);
        let response;
        try {
            const init = { method: method, headers: this.getHeaders(customHeaders), signal: controller.signal };
            if (body !== null) {
                init.body = JSON.stringify(body);
            }
            response = await fetch(url, init);
        } catch (error) {
            // The same text as callAPI's, not the engine's abort message.
            throw timedOut ? new Error('请求超时') : error;
        } finally {
            clearTimeout(timer);
        }
        if (response.status === 401) {
            this.clearToken();
            window.location.hash = '#/login';
            throw new Error('未授权，请重新登录');
        }
        return response;
    }

    get(endpoint, options = {}) {
        return this.request(endpoint, Object.assign({}, options, { method: 'GET' }));
    }

    post(endpoint, body, options = {}) {
        return this.request(endpoint, Object.assign({}, options, { method: 'POST', body: body }));
    }

    put(endpoint, body, options = {}) {
        return this.request(endpoint, Object.assign({}, options, { method: 'PUT', body: body }));
    }

    delete(endpoint, options = {}) {
        return this.request(endpoint, Object.assign({}, options, { method: 'DELETE' }));
    }
}

const apiClient = new APIClient();
window.apiClient = apiClient;

// Stands in until main.js is evaluated: its own callAPI declaration replaces
// this one, so every caller ends up on the main.js function.
window.callAPI = function (endpoint, method = 'GET', body = null) {
    return apiClient.request(endpoint, { method: method, body: body });
};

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

// A second runner beside the background services of main.js: it works only a
// session that was already stored when the page opened, and hands its tasks
// straight to the real executor instead of the queue.
class AutomationService {
    constructor() {
        this.heartbeatTimer = null;
        this.taskPullTimer = null;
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
        addLog('success', '🚀 自动化服务已启动');
    }

    stop() {
        if (!this.isRunning) {
            return;
        }
        this.isRunning = false;
        clearInterval(this.heartbeatTimer);
        clearInterval(this.taskPullTimer);
        this.heartbeatTimer = null;
        this.taskPullTimer = null;
        console.log('⏸️ 自动化服务停止');
        addLog('info', '⏸️ 自动化服务已停止');
    }

    // Whether and how often the heartbeat and the pull run follows the saved
    // settings (settings-manager.js). Power saving writes longer periods than
    // the built-in 30000 ms into PRODUCTION_CONFIG; a saved period is
    // lengthened in the same proportion.
    schedule() {
        const settings = window.clientSettings;
        const heartbeat = settings ? settings.heartbeat() : { enabled: true, periodMs: 30000, timeoutMs: null };
        const pull = settings ? settings.taskPull() : { enabled: true, periodMs: 30000 };
        return {
            heartbeat: Object.assign({}, heartbeat, { periodMs: heartbeat.periodMs * PRODUCTION_CONFIG.HEARTBEAT_INTERVAL / 30000 }),
            pull: Object.assign({}, pull, { periodMs: pull.periodMs * PRODUCTION_CONFIG.TASK_PULL_INTERVAL / 30000 })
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
        clearInterval(this.heartbeatTimer);
        this.heartbeatTimer = null;
        const plan = this.schedule().heartbeat;
        if (!plan.enabled) {
            return;
        }
        if (runNow) {
            this.sendHeartbeat();
        }
        this.heartbeatTimer = setInterval(() => this.sendHeartbeat(), plan.periodMs);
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
        clearInterval(this.taskPullTimer);
        this.taskPullTimer = null;
        const plan = this.schedule().pull;
        if (!plan.enabled) {
            return;
        }
        if (runNow) {
            this.pullAndProcessTasks();
        }
        this.taskPullTimer = setInterval(() => this.pullAndProcessTasks(), plan.periodMs);
    }

    async pullAndProcessTasks() {
        const storedNodeId = localStorage.getItem('nodeId');
        if (!storedNodeId) {
            return;
        }
        try {
            const capabilities = {
                cpu: await machineProcessors.settled(),
                memory: navigator.deviceMemory || 8,
                gpu: false
            };
            const response = await window.productionAPI.pullTasks(storedNodeId, capabilities);
            const tasks = response && response.success && response.data ? response.data.tasks : null;
            if (!Array.isArray(tasks) || tasks.length === 0) {
                return;
            }
            addLog('success', '📥 拉取到 ' + tasks.length + ' 个新任务');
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
            addLog('info', '⚡ 开始处理真实任务: ' + shownId + ' [' + TaskFields.logText(task.type || 'compute') + ']');
            // The real executor arrives with its own script; until then a task
            // on this route fails in the log instead of breaking the loop.
            if (typeof window.executeRealTask !== 'function') {
                throw new Error('executeRealTask is not available');
            }
            await window.executeRealTask(task);
            console.log('✅ 真实任务完成: ', id);
        } catch (error) {
            console.error(error);
            addLog('error', '❌ 任务处理失败: ' + shownId);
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
