// Page-wide state shared with every other script of the page. Declared with
// var so that scripts which reach them through window see the same values.
var currentUser = null;
var nodeId = null;
var heartbeatInterval = null;
var pullTasksInterval = null;
var logs = [];

// ---- Page shell and navigation ----

function showPage(pageId) {
    document.querySelectorAll('.page').forEach(function (page) {
        page.style.display = 'none';
    });
    // The sign-in page centres its card with flex; the main page lays out its
    // top bar and container as a plain block.
    document.getElementById(pageId).style.display = pageId === 'login-page' ? 'flex' : 'block';
}

function switchTab(tabName) {
    document.querySelectorAll('.tab-content').forEach(function (pane) {
        pane.classList.remove('active');
    });
    document.querySelectorAll('.nav-item').forEach(function (item) {
        item.classList.remove('active');
    });
    document.getElementById(tabName + '-tab').classList.add('active');
    // The settings pane repeats some data-tab values on its sub-tab row; the
    // sidebar comes first in the document, so the first match is its button.
    document.querySelector('[data-tab="' + CSS.escape(tabName) + '"]').classList.add('active');
}

function showError(msg) {
    const box = document.getElementById('error-message');
    box.textContent = msg;
    box.style.display = 'block';
    // Each message gets its own timer and none is cancelled, so a newer
    // message disappears when the timer of an older one runs out.
    setTimeout(function () {
        box.style.display = 'none';
    }, 5000);
}

function updateStatusBadge(connected) {
    const badge = document.getElementById('status-badge');
    badge.textContent = connected ? '已连接' : '未连接';
    badge.classList.toggle('connected', connected);
}

document.querySelectorAll('.nav-item').forEach(function (item) {
    item.addEventListener('click', function () {
        switchTab(item.dataset.tab);
    });
});

// ---- Service access ----

// The address the service client of api-integration.js settled on (the
// host's, else the bundle's default); the host's alone when that script did
// not run.
const API_BASE_URL = (window.PRODUCTION_CONFIG && window.PRODUCTION_CONFIG.BASE_URL)
    || (window.ZEQ_CONFIG && window.ZEQ_CONFIG.serviceUrl);
const API_TIMEOUT = 10000;
const MAX_RETRY = 3;

function waitBeforeRetry(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// One exchange. The time-out also covers reading the body, so a service that
// stalls mid-reply is given up on like one that never answers.
async function sendServiceRequest(endpoint, method, body, timeout = API_TIMEOUT) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(function () {
        timedOut = true;
        controller.abort();
    }, timeout);
    try {
        const headers = { 'Content-Type': 'application/json' };
        // Read for every attempt: a 401 on one call drops it for all later ones.
        const token = localStorage.getItem('token');
        if (token) {
            headers.Authorization = 'Bearer ' + token;
        }
        const init = { method: method, headers: headers, signal: controller.signal };
        if (body !== null && body !== undefined) {
            init.body = JSON.stringify(body);
        }
        const response = await fetch(API_BASE_URL + endpoint, init);

        if (response.status === 429) {
            const seconds = parseInt(response.headers.get('Retry-After'), 10);
            const retryAfter = Number.isFinite(seconds) && seconds >= 0 ? seconds : 60;
            throw new Error('请求过于频繁，请' + retryAfter + '秒后重试');
        }
        if (response.status === 401) {
            localStorage.removeItem('token');
            showSessionExpired();
            throw new Error('登录已过期，请重新登录');
        }
        const data = await response.json();
        if (response.ok) {
            return data;
        }
        throw new Error((data && (data.error || data.message)) || '请求失败');
    } catch (error) {
        // The engine's abort text ("signal is aborted without reason") means
        // nothing to the user.
        throw timedOut ? new Error('请求超时') : error;
    } finally {
        clearTimeout(timer);
    }
}

async function callAPI(endpoint, method = 'GET', body = null, retryCount = 0, timeout = API_TIMEOUT) {
    try {
        return await sendServiceRequest(endpoint, method, body, timeout);
    } catch (error) {
        // Retrying a rate refusal would only earn another one.
        const rateLimited = String(error && error.message).includes('过于频繁');
        if (rateLimited || retryCount >= MAX_RETRY) {
            throw error;
        }
        console.warn('重试 ' + (retryCount + 1) + '/' + MAX_RETRY + ': ' + endpoint);
        await waitBeforeRetry(1000 * (retryCount + 1));
        return callAPI(endpoint, method, body, retryCount + 1, timeout);
    }
}

// ---- Activity log ----

const MAX_LOGS = 500;

// Each level's colours live in the stylesheet, under the card's
// `log-level-<tone>` class.
const LOG_LEVEL_STYLES = {
    INFO: { tone: 'info', icon: 'ℹ️', label: '信息' },
    SUCCESS: { tone: 'success', icon: '✅', label: '成功' },
    WARN: { tone: 'warn', icon: '⚠️', label: '警告' },
    ERROR: { tone: 'error', icon: '❌', label: '错误' },
    DEBUG: { tone: 'debug', icon: '🔧', label: '调试' }
};

// Levels are case-sensitive: "success" from a module is drawn like INFO.
function getLogStyle(level) {
    return Object.prototype.hasOwnProperty.call(LOG_LEVEL_STYLES, level) ? LOG_LEVEL_STYLES[level] : LOG_LEVEL_STYLES.INFO;
}

// One formatter for every entry, giving what toLocaleTimeString('zh-CN') gives:
// in the host's engine each toLocaleTimeString call builds a locale formatter
// of its own, about 100 KB that stays with the page long after the call.
const LOG_TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', { hour: 'numeric', minute: 'numeric', second: 'numeric' });

// Log lines quote the service's ids, types and error texts; an unbroken run
// of tens of thousands of characters in a card takes the engine minutes to
// lay out, during which the page stops drawing, so a line is cut here.
const MAX_LOG_MESSAGE = 1000;

function addLog(level, message) {
    // The saved log level (settings-manager.js) decides which entries are kept.
    if (window.clientSettings && !clientSettings.records(level)) {
        return;
    }
    const cut = typeof message === 'string' && message.length > MAX_LOG_MESSAGE;
    const now = new Date();
    logs.push({
        time: LOG_TIME_FORMAT.format(now),
        timestamp: now.toISOString(),
        level: level,
        message: cut ? message.slice(0, MAX_LOG_MESSAGE) + '…' : message
    });
    if (logs.length > MAX_LOGS) {
        logs.shift();
    }
    updateDashboardLogs();
    updateLogsPage();
    if (typeof updateLogStats === 'function') {
        updateLogStats();
    }
}

function createElementWithText(tag, className, text) {
    const element = document.createElement(tag);
    element.className = className;
    element.textContent = text;
    return element;
}

function createLogCardFrame(entry, className) {
    const style = getLogStyle(entry.level);
    const card = document.createElement('div');
    // Colours by class, never inline: the host's engine keeps what it
    // worked out for each element with a style of its own, so cards with
    // inline colours, drawn anew for every entry, grew a working client by
    // megabytes a minute.
    card.className = className + ' log-level-' + style.tone;
    card.appendChild(createElementWithText('span', 'log-icon', style.icon));
    return card;
}

function createDashboardLogCard(entry) {
    const card = createLogCardFrame(entry, 'log-card log-card-compact');
    const body = document.createElement('div');
    body.className = 'log-body';
    const meta = document.createElement('div');
    meta.className = 'log-meta';
    meta.appendChild(createElementWithText('span', 'log-level-pill', entry.level));
    meta.appendChild(createElementWithText('span', 'log-time', entry.time));
    body.appendChild(meta);
    body.appendChild(createElementWithText('div', 'log-message', entry.message));
    card.appendChild(body);
    return card;
}

function createLogListCard(entry) {
    const card = createLogCardFrame(entry, 'log-card log-card-row');
    card.appendChild(createElementWithText('span', 'log-level-pill', entry.level));
    card.appendChild(createElementWithText('span', 'log-time', entry.time));
    card.appendChild(createElementWithText('span', 'log-message', entry.message));
    return card;
}

function createLogPlaceholder(icon, text) {
    const box = document.createElement('div');
    box.className = 'logs-placeholder';
    box.appendChild(createElementWithText('div', 'logs-placeholder-icon', icon));
    box.appendChild(createElementWithText('div', 'logs-placeholder-text', text));
    return box;
}

function updateDashboardLogs() {
    const panel = document.getElementById('dashboard-logs');
    if (!panel) {
        return;
    }
    const fragment = document.createDocumentFragment();
    for (let i = logs.length - 1; i >= 0 && i >= logs.length - 10; i--) {
        fragment.appendChild(createDashboardLogCard(logs[i]));
    }
    panel.replaceChildren(fragment);
}

// The entries the logs list shows while it shows the whole log, oldest first;
// null while it shows a filtered view or anything else.
let logsListShown = null;

// Draws entries into the logs list, newest first, or the placeholder when there are none.
function renderLogList(container, entries, emptyIcon = '📋', emptyText = '等待日志输出...') {
    logsListShown = null;
    if (entries.length === 0) {
        container.replaceChildren(createLogPlaceholder(emptyIcon, emptyText));
        return;
    }
    const fragment = document.createDocumentFragment();
    for (let i = entries.length - 1; i >= 0; i--) {
        fragment.appendChild(createLogListCard(entries[i]));
    }
    container.replaceChildren(fragment);
}

// When the list already shows the log as it was a few entries ago, drop the
// cards of entries that fell off the front and put the new ones on top, so a
// full log does not cost 500 new cards per entry. Anything else (a filtered
// view, a cleared or rewritten log) is left to a full redraw.
function appendNewLogCards(container) {
    const shown = logsListShown;
    if (!shown || shown.length === 0 || logs.length === 0 || container.childElementCount !== shown.length) {
        return false;
    }
    const dropped = shown.indexOf(logs[0]);
    if (dropped < 0) {
        return false;
    }
    const kept = shown.length - dropped;
    if (kept > logs.length) {
        return false;
    }
    for (let i = 0; i < kept; i++) {
        if (shown[dropped + i] !== logs[i]) {
            return false;
        }
    }
    for (let i = 0; i < dropped; i++) {
        container.lastElementChild.remove();
    }
    const fragment = document.createDocumentFragment();
    for (let i = logs.length - 1; i >= kept; i--) {
        fragment.appendChild(createLogListCard(logs[i]));
    }
    container.prepend(fragment);
    return true;
}

function updateLogsPage() {
    const container = document.getElementById('logs-container');
    if (!container) {
        return;
    }
    if (!appendNewLogCards(container)) {
        renderLogList(container, logs);
    }
    logsListShown = logs.slice();
}

function clearLogs() {
    if (!confirm('确定要清空所有日志吗？')) {
        return;
    }
    // Other views hold the same array, so it is emptied in place.
    logs.length = 0;
    addLog('INFO', '日志已清空');
    if (typeof updateLogStats === 'function') {
        updateLogStats();
    }
}

// Hands text to the web view as a file download. Every export of the page
// goes through here. A control character in the name (a line break from a
// name the service gave) makes the engine show the text in place of the app
// instead of saving it, so each becomes "_", as the host's own naming does.
function offerDownload(text, fileName, type = 'text/plain') {
    const url = URL.createObjectURL(new Blob([text], { type: type }));
    const link = document.createElement('a');
    link.href = url;
    link.download = String(fileName).replace(/[\u0000-\u001f\u007f]/g, '_');
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    // The download reads the object URL after the click returns.
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

function exportLogs() {
    const text = logs.map(function (entry) {
        return '[' + entry.time + '] [' + entry.level + '] ' + entry.message;
    }).join('\n');
    offerDownload(text, 'logs-' + Date.now() + '.txt');
    addLog('SUCCESS', '日志已导出');
}

// ---- Sign-in, session and node registration ----

// The host's figure once it has answered (api-integration.js asks it), the
// web view's own until then or without a host.
function machineCores() {
    return window.machineProcessors ? machineProcessors.count() : (navigator.hardwareConcurrency || 4);
}

// The same figure, waiting a moment for the host's answer when it has not come yet.
async function machineCoresSettled() {
    return window.machineProcessors ? machineProcessors.settled() : machineCores();
}

function machineMemoryGiB() {
    return navigator.deviceMemory || 8;
}

function buildNodeRegistration(username, cores) {
    const hostname = navigator.platform || 'unknown';
    const memoryTotal = machineMemoryGiB() * 1024 * 1024 * 1024;
    return {
        id: 'dorvan-' + hostname + '-' + Date.now(),
        username: username,
        node_name: hostname + '-dorvan-client',
        platform: navigator.platform || 'web',
        cpuCores: cores,
        memoryTotal: memoryTotal,
        memoryFree: Math.floor(memoryTotal * 0.6),
        gpuCount: 0,
        gpuAvailable: false,
        computePower: cores * 100,
        capabilities: {
            cpu: { cores: cores, avgSpeedGHz: 2.5 },
            memory: { total: memoryTotal }
        }
    };
}

async function registerNode(username) {
    try {
        const registration = buildNodeRegistration(username, await machineCoresSettled());
        nodeId = registration.id;
        console.log('📡 注册节点:', registration);
        const response = await callAPI('/compute/clients/register', 'POST', registration);
        if (!(response && response.success)) {
            console.error(response && response.error);
            return false;
        }
        if (response.nodeId) {
            nodeId = response.nodeId;
        }
        localStorage.setItem('nodeId', nodeId);
        updateStatusBadge(true);
        return true;
    } catch (e) {
        addLog('ERROR', '节点注册失败: ' + e.message);
        return false;
    }
}

// A damaged history must not stop a sign-in; it starts over instead.
function readLoginHistory() {
    try {
        const history = JSON.parse(localStorage.getItem('loginHistory') || '[]');
        return Array.isArray(history) ? history : [];
    } catch (e) {
        return [];
    }
}

function rememberLogin(email, username) {
    const history = readLoginHistory();
    history.unshift({ email: email, username: username, time: new Date().toISOString() });
    localStorage.setItem('loginHistory', JSON.stringify(history.slice(0, 5)));
}

// A user record is a plain object; an array, null or a bare value is not one.
function isUserRecord(user) {
    return user !== null && typeof user === 'object' && !Array.isArray(user);
}

// The audit entries of executed tasks name the user stored here. A name that
// is no text stores nothing, and clears the name of whoever signed in before,
// so those entries fall back to "system" instead of naming someone else.
function storeSignedInName(user) {
    if (typeof user.username === 'string') {
        localStorage.setItem('username', user.username);
    } else {
        localStorage.removeItem('username');
    }
}

async function completeSignIn(email, response) {
    const user = response.user;
    // Checked before anything is stored, so a malformed reply cannot leave a
    // session behind that the next start-up would fail to restore.
    if (typeof response.token !== 'string' || response.token === '' || !isUserRecord(user)) {
        throw new Error('登录响应无效');
    }
    localStorage.setItem('token', response.token);
    localStorage.setItem('user', JSON.stringify(user));
    storeSignedInName(user);
    currentUser = user;
    rememberLogin(email, user.username);

    // The service may send anything as the name; a value that is no text is logged as "-".
    addLog('SUCCESS', '用户 ' + TaskFields.logText(user.username) + ' 登录成功');
    addLog('INFO', '正在注册节点...');
    if (!(await registerNode(user.username))) {
        addLog('ERROR', '节点注册失败');
        showError('节点注册失败，请重试');
        return;
    }
    addLog('SUCCESS', '节点注册成功: ' + nodeId);
    showPage('main-page');
    addLog('INFO', '启动心跳机制...');
    startBackgroundServices();
    addLog('INFO', '加载仪表盘数据...');
    loadDashboardData();
}

async function signIn() {
    const email = document.getElementById('email').value;
    const password = document.getElementById('password').value;
    if (!email || !password) {
        showError('请输入邮箱和密码');
        return;
    }
    const button = document.getElementById('login-btn');
    button.disabled = true;
    button.textContent = '登录中...';
    try {
        const response = await callAPI('/auth/login', 'POST', { email: email, password: password });
        if (response && response.success) {
            await completeSignIn(email, response);
        } else {
            showError((response && response.error) || '登录失败');
        }
    } catch (e) {
        showError('登录异常: ' + e.message);
    } finally {
        button.disabled = false;
        button.textContent = '登 录';
    }
}

function openAccountRegistration() {
    const site = (window.ZEQ_CONFIG && window.ZEQ_CONFIG.siteUrl) || 'http://127.0.0.1:8790';
    window.open(site + '/register.html', '_blank');
}

function signOut() {
    if (!confirm('确定要退出登录吗？')) {
        return;
    }
    endSession();
}

// Sign-out without asking: also what an accepted password change ends with.
function endSession() {
    localStorage.clear();
    stopBackgroundServices();
    showPage('login-page');
    location.reload();
}

// The stored user, or null when there is no session or it cannot be read.
function readStoredSession() {
    const token = localStorage.getItem('token');
    const userText = localStorage.getItem('user');
    if (!token || !userText) {
        return null;
    }
    try {
        const user = JSON.parse(userText);
        return isUserRecord(user) ? user : null;
    } catch (e) {
        return null;
    }
}

function serviceHostForLog() {
    try {
        return new URL(API_BASE_URL).host;
    } catch (e) {
        return API_BASE_URL;
    }
}

// The header names the version the host was built as; a plain browser keeps
// the markup's text.
function showInstalledVersion() {
    const version = window.ZEQ_CONFIG && window.ZEQ_CONFIG.version;
    const badge = document.querySelector('.badge-version');
    if (badge && typeof version === 'string' && /^\d+(\.\d+)*$/.test(version)) {
        badge.textContent = 'v' + version;
    }
}

function startClient() {
    showInstalledVersion();
    // Nothing has been queued yet; the session starts with an empty queue.
    if (typeof TaskQueue === 'function') {
        window.globalTaskQueue = new TaskQueue();
    }
    addLog('INFO', '客户端启动');
    addLog('INFO', '连接生产服务器: ' + serviceHostForLog());

    const user = readStoredSession();
    if (!user) {
        if (localStorage.getItem('token') && localStorage.getItem('user')) {
            addLog('WARN', '已保存的会话无法读取，请重新登录');
        }
        addLog('INFO', '等待用户登录...');
        return;
    }
    currentUser = user;
    // A session stored before the name was kept gets it now: the automation
    // route, whose tasks are audited, only ever works a restored session.
    storeSignedInName(user);
    nodeId = localStorage.getItem('nodeId');
    addLog('INFO', '检测到已登录，自动恢复会话');
    showPage('main-page');
    startBackgroundServices();
    loadDashboardData();
    setTimeout(function () {
        if (typeof loadEarningsData === 'function') {
            loadEarningsData();
        }
    }, 1000);
}

// ---- Background services ----

// The leading number of a dashboard figure such as "35.2%", 0 when there is none.
function dashboardFigure(id) {
    const element = document.getElementById(id);
    const value = parseFloat(element ? element.textContent : '');
    return Number.isFinite(value) ? value : 0;
}

function reportHeartbeatToIsland(success) {
    if (typeof updateHeartbeatStatus === 'function') {
        updateHeartbeatStatus(success);
    }
}

async function sendHeartbeat() {
    if (!nodeId) {
        console.warn('⚠️  节点未注册，跳过心跳');
        return;
    }
    try {
        const cpuUsage = dashboardFigure('cpu-usage');
        const memoryUsage = dashboardFigure('memory-usage');
        const memoryTotal = machineMemoryGiB() * 1024 * 1024 * 1024;
        const timeout = window.clientSettings ? clientSettings.heartbeat().timeoutMs : null;
        const response = await callAPI('/compute/clients/heartbeat', 'POST', {
            nodeId: nodeId,
            status: 'online',
            last_heartbeat: new Date().toISOString(),
            current_load: cpuUsage,
            memory_free: Math.floor(memoryTotal * (100 - memoryUsage) / 100),
            memory_total: memoryTotal,
            compute_power: machineCores() * 100,
            runningTasks: []
        }, 0, timeout || API_TIMEOUT);
        if (response && response.success) {
            addLog('INFO', '心跳发送成功 - CPU: ' + cpuUsage.toFixed(1) + '%, 内存: ' + memoryUsage.toFixed(1) + '%');
            updateStatusBadge(true);
            reportHeartbeatToIsland(true);
        } else {
            addLog('WARN', '心跳发送失败');
            reportHeartbeatToIsland(false);
        }
    } catch (e) {
        addLog('ERROR', '心跳失败: ' + e.message);
        updateStatusBadge(false);
        reportHeartbeatToIsland(false);
    }
}

// The pull reply carries its tasks either as data itself or as data.tasks.
function tasksOfPullReply(response) {
    const data = response.data;
    if (Array.isArray(data)) {
        return data;
    }
    return data && Array.isArray(data.tasks) ? data.tasks : [];
}

function startQueueProcessing() {
    if (typeof processPendingTasks !== 'function') {
        return;
    }
    Promise.resolve(processPendingTasks()).catch(function (e) {
        console.error('处理任务队列失败:', e);
    });
}

// The service hands out at most 20 tasks per node at a time; a reply with far
// more is not work this node can take on, and queueing it all would only
// swamp the page.
const MAX_TASKS_PER_PULL = 200;

function queuePulledTasks(tasks) {
    const queue = window.globalTaskQueue;
    if (!queue || typeof queue.addTask !== 'function') {
        throw new Error('任务队列不可用');
    }
    if (tasks.length > MAX_TASKS_PER_PULL) {
        addLog('WARN', '单次拉取最多加入 ' + MAX_TASKS_PER_PULL + ' 个任务，已丢弃 ' + (tasks.length - MAX_TASKS_PER_PULL) + ' 个');
    }
    tasks.slice(0, MAX_TASKS_PER_PULL).forEach(function (task) {
        queue.addTask(task);
        addLog('INFO', '任务加入队列: ' + TaskFields.logText(task.id) + ' (' + TaskFields.logText(task.task_type) + ')');
    });
    // The tasks are queued whatever the view makes of them.
    try {
        if (typeof updateTaskDisplay === 'function') {
            updateTaskDisplay();
        }
    } catch (e) {
        console.error('任务列表刷新失败:', e);
    }
    startQueueProcessing();
}

async function pullTasks() {
    if (!nodeId) {
        console.warn('⚠️  节点未注册，跳过任务拉取');
        return;
    }
    addLog('INFO', '正在拉取任务...');
    try {
        const response = await callAPI('/compute/tasks/pull?nodeId=' + encodeURIComponent(nodeId));
        if (!(response && response.success)) {
            addLog('INFO', '暂无可执行任务');
            return;
        }
        // Entries that are not task objects cannot be queued; the rest still are.
        const tasks = tasksOfPullReply(response).filter(function (task) {
            return task !== null && typeof task === 'object';
        });
        addLog('SUCCESS', '拉取到 ' + tasks.length + ' 个任务');
        if (tasks.length > 0) {
            queuePulledTasks(tasks);
        }
    } catch (e) {
        addLog('ERROR', '拉取任务失败: ' + e.message);
    }
}

async function manualPullTasks() {
    console.log('🔄 手动拉取任务...');
    await pullTasks();
    alert('任务拉取请求已发送');
}

function createSystemInfoRow(label, value, valueClass) {
    const row = document.createElement('div');
    row.className = 'system-info-row';
    row.appendChild(createElementWithText('span', 'system-info-label', label));
    row.appendChild(createElementWithText('span', 'system-info-value' + (valueClass ? ' ' + valueClass : ''), value));
    return row;
}

function showSystemInfo() {
    const panel = document.getElementById('system-info');
    if (!panel) {
        return;
    }
    const shownId = nodeId ? String(nodeId).substring(0, 20) : '未注册';
    panel.replaceChildren(
        createSystemInfoRow('CPU 核心', machineCores() + ' 核'),
        createSystemInfoRow('内存容量', machineMemoryGiB() + ' GB'),
        createSystemInfoRow('运行平台', navigator.platform),
        createSystemInfoRow('节点 ID', shownId + '...', 'system-info-node')
    );
}

// In the host the processor count may arrive after the dashboard was first
// drawn with the web view's figure; the panel is then drawn again.
if (window.machineProcessors) {
    machineProcessors.answered.then(function () {
        const panel = document.getElementById('system-info');
        if (panel && panel.querySelector('.system-info-row')) {
            showSystemInfo();
        }
    });
}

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
        const response = await callAPI('/users/earnings');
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
        addLog('SUCCESS', '收益加载成功: ' + totalEarnings.toFixed(4) + ' ZEQ');
        if (window.NotificationCenter) NotificationCenter.earningsTotal(totalEarnings);
    } catch (e) {
        console.error('收益API错误:', e.message);
        addLog('WARN', '收益数据暂时无法加载');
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
        addLog('INFO', '系统状态更新 - CPU: ' + cpuUsage + ', 内存: ' + memoryUsage);
    } catch (e) {
        console.error('加载仪表盘数据失败:', e);
    }
}

let backgroundServicesStarted = false;
let dashboardInterval = null;

// A 401 has dropped the token, so every later request of the session would be
// refused too and the loops would run on without ever working again: the
// sign-in page comes back with the reason, and signing in again restarts the
// loops, without a reload. Only a session on the main page is ended here.
function showSessionExpired() {
    const main = document.getElementById('main-page');
    if (!backgroundServicesStarted || !main || main.style.display !== 'block') {
        return;
    }
    // Nothing the loops send can succeed until the next sign-in restarts them.
    stopBackgroundServices();
    addLog('WARN', '登录已过期，请重新登录');
    showPage('login-page');
    showError('登录已过期，请重新登录');
}

// Ends the session's loops; saved settings no longer restart them until the
// next sign-in starts them again.
function stopBackgroundServices() {
    backgroundServicesStarted = false;
    clearInterval(heartbeatInterval);
    clearInterval(pullTasksInterval);
    clearInterval(dashboardInterval);
    heartbeatInterval = pullTasksInterval = dashboardInterval = null;
}

// Whether and how often the heartbeat and the task pull run follows the saved
// settings (settings-manager.js); `runNow` also runs each once at once.
function startHeartbeatAndPull(runNow) {
    const settings = window.clientSettings;
    const heartbeat = settings ? settings.heartbeat() : { enabled: true, periodMs: 30000 };
    const pull = settings ? settings.taskPull() : { enabled: true, periodMs: 30000 };

    clearInterval(heartbeatInterval);
    heartbeatInterval = heartbeat.enabled ? setInterval(sendHeartbeat, heartbeat.periodMs) : null;
    if (heartbeat.enabled && runNow) {
        sendHeartbeat();
    }
    addLog(heartbeat.enabled ? 'SUCCESS' : 'INFO', heartbeat.enabled ? '心跳机制已启动（' + heartbeat.periodMs / 1000 + '秒间隔）' : '自动心跳已关闭');

    clearInterval(pullTasksInterval);
    pullTasksInterval = pull.enabled ? setInterval(pullTasks, pull.periodMs) : null;
    if (pull.enabled && runNow) {
        pullTasks();
    }
    addLog(pull.enabled ? 'SUCCESS' : 'INFO', pull.enabled ? '任务拉取已启动（' + pull.periodMs / 1000 + '秒间隔）' : '自动拉取任务已关闭');
}

// Saved settings take effect at once on a running session.
function restartBackgroundTimers() {
    if (backgroundServicesStarted) {
        startHeartbeatAndPull(false);
    }
}

function startBackgroundServices() {
    addLog('INFO', '启动后台服务...');
    backgroundServicesStarted = true;
    startHeartbeatAndPull(true);

    // A second sign-in in the same page (after an expired session) replaces
    // the refresh rather than adding another.
    clearInterval(dashboardInterval);
    dashboardInterval = setInterval(loadDashboardData, 5000);
    addLog('SUCCESS', '仪表盘自动更新已启动（5秒间隔）');
}

// ---- Handlers ----

function attachSessionHandlers() {
    document.getElementById('login-btn').addEventListener('click', signIn);
    document.getElementById('register-btn').addEventListener('click', openAccountRegistration);
    // One listener on the document: the settings pane may draw its button
    // after this script ran, or draw it again.
    document.addEventListener('click', function (event) {
        if (event.target instanceof Element && event.target.closest('#logout-btn')) {
            signOut();
        }
    });
}

attachSessionHandlers();
// Registered by the last script, so this start-up runs after every other view's.
document.addEventListener('DOMContentLoaded', startClient);
