// The session: sign-in (which registers the node and starts its background
// work), restoring a stored session at start-up, a session the service no
// longer accepts, and sign-out.
window.ZEQ = window.ZEQ || {};

(function (ZEQ) {
    // The signed-in user's record; null while nobody is signed in.
    let currentUser = null;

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
        ZEQ.log.add('SUCCESS', '用户 ' + TaskFields.logText(user.username) + ' 登录成功');
        ZEQ.log.add('INFO', '正在注册节点...');
        if (!(await ZEQ.node.registerNode(user.username))) {
            ZEQ.log.add('ERROR', '节点注册失败');
            ZEQ.shell.showError('节点注册失败，请重试');
            return;
        }
        ZEQ.log.add('SUCCESS', '节点注册成功: ' + ZEQ.node.id());
        ZEQ.shell.showPage('main-page');
        ZEQ.log.add('INFO', '启动心跳机制...');
        ZEQ.node.startBackgroundServices();
        ZEQ.log.add('INFO', '加载仪表盘数据...');
        ZEQ.dashboard.load();
    }

    async function signIn() {
        const email = document.getElementById('email').value;
        const password = document.getElementById('password').value;
        if (!email || !password) {
            ZEQ.shell.showError('请输入邮箱和密码');
            return;
        }
        const button = document.getElementById('login-btn');
        button.disabled = true;
        button.textContent = '登录中...';
        try {
            const response = await ZEQ.api.callAPI('/auth/login', 'POST', { email: email, password: password });
            if (response && response.success) {
                await completeSignIn(email, response);
            } else {
                ZEQ.shell.showError((response && response.error) || '登录失败');
            }
        } catch (e) {
            ZEQ.shell.showError('登录异常: ' + e.message);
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
        ZEQ.node.stopBackgroundServices();
        ZEQ.shell.showPage('login-page');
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

    // Picks up the session stored by an earlier sign-in: its user, its node and
    // its background work. Says nothing when there is none.
    function restoreSession() {
        const user = readStoredSession();
        if (!user) {
            if (localStorage.getItem('token') && localStorage.getItem('user')) {
                ZEQ.log.add('WARN', '已保存的会话无法读取，请重新登录');
            }
            ZEQ.log.add('INFO', '等待用户登录...');
            return;
        }
        currentUser = user;
        // A session stored before the name was kept gets it now: the automation
        // route, whose tasks are audited, only ever works a restored session.
        storeSignedInName(user);
        ZEQ.node.setId(localStorage.getItem('nodeId'));
        ZEQ.log.add('INFO', '检测到已登录，自动恢复会话');
        ZEQ.shell.showPage('main-page');
        ZEQ.node.startBackgroundServices();
        ZEQ.dashboard.load();
        setTimeout(function () {
            if (typeof loadEarningsData === 'function') {
                loadEarningsData();
            }
        }, 1000);
    }

    // A 401 has dropped the token, so every later request of the session would be
    // refused too and the loops would run on without ever working again: the
    // sign-in page comes back with the reason, and signing in again restarts the
    // loops, without a reload. Only a session on the main page is ended here.
    function showSessionExpired() {
        const main = document.getElementById('main-page');
        if (!ZEQ.node.running() || !main || main.style.display !== 'block') {
            return;
        }
        // Nothing the loops send can succeed until the next sign-in restarts them.
        ZEQ.node.stopBackgroundServices();
        ZEQ.log.add('WARN', '登录已过期，请重新登录');
        ZEQ.shell.showPage('login-page');
        ZEQ.shell.showError('登录已过期，请重新登录');
    }

    // The service's refusal of the token ends the session here.
    ZEQ.api.onSessionExpired(showSessionExpired);

    ZEQ.auth = {
        user: function () { return currentUser; },
        setUser: function (user) { currentUser = user; },
        signIn: signIn,
        completeSignIn: completeSignIn,
        openAccountRegistration: openAccountRegistration,
        signOut: signOut,
        endSession: endSession,
        restore: restoreSession,
        showSessionExpired: showSessionExpired
    };
})(window.ZEQ);

// ---- Page globals ----
// The one list of the page's globals that the core supplies: the names that
// the markup's inline handlers (onclick=...), the other pages, the views'
// scripts of earlier days and the tests call. Each is a thin alias of ZEQ;
// the state ones read and write the core's own value. This is the last core
// module (index.html loads it after all the others), so every name exists
// before the first view script runs.
(function (ZEQ) {
    function state(name, read, write) {
        Object.defineProperty(window, name, { get: read, set: write, enumerable: true, configurable: true });
    }

    window.PRODUCTION_CONFIG = ZEQ.api.config;
    window.APIClient = ZEQ.api.APIClient;
    window.callAPI = ZEQ.api.callAPI;
    state('API_BASE_URL', ZEQ.api.callBaseUrl, function () {});

    window.logs = ZEQ.log.entries;
    window.addLog = ZEQ.log.add;
    window.updateDashboardLogs = ZEQ.log.updateDashboardLogs;
    window.updateLogsPage = ZEQ.log.updateLogsPage;
    window.renderLogList = ZEQ.log.renderLogList;
    window.clearLogs = ZEQ.log.clearLogs;
    window.exportLogs = ZEQ.log.exportLogs;

    state('nodeId', ZEQ.node.id, ZEQ.node.setId);
    window.machineProcessors = ZEQ.node.machineProcessors;
    window.registerNode = ZEQ.node.registerNode;
    window.sendHeartbeat = ZEQ.node.sendHeartbeat;
    window.pullTasks = ZEQ.node.pullTasks;
    window.manualPullTasks = ZEQ.node.manualPullTasks;
    window.startBackgroundServices = ZEQ.node.startBackgroundServices;
    window.stopBackgroundServices = ZEQ.node.stopBackgroundServices;
    window.restartBackgroundTimers = ZEQ.node.restartBackgroundTimers;

    window.loadDashboardData = ZEQ.dashboard.load;
    window.loadEarningsSummary = ZEQ.dashboard.loadEarningsSummary;

    state('currentUser', ZEQ.auth.user, ZEQ.auth.setUser);
    window.signIn = ZEQ.auth.signIn;
    window.signOut = ZEQ.auth.signOut;
    window.endSession = ZEQ.auth.endSession;

    // The account views' shared tools (devtools.js).
    window.ServiceViews = ZEQ.view;
    // What the saved settings drive (settings.js).
    window.clientSettings = ZEQ.settings.client;
    // The smart services' classes; smart-features.js makes one of each.
    window.AIAssistant = ZEQ.assistant.AIAssistant;
    window.DataAnalytics = ZEQ.analytics.DataAnalytics;
    window.NotificationManager = ZEQ.notifications.NotificationManager;
    window.KeyboardShortcuts = ZEQ.plugins.KeyboardShortcuts;
    window.GlobalSearch = ZEQ.plugins.GlobalSearch;
    window.TaskTemplateSystem = ZEQ.tasks.TaskTemplateSystem;
    window.ScheduledTasksSystem = ZEQ.scheduler.ScheduledTasksSystem;
    window.PowerSavingMode = ZEQ.automation.PowerSavingMode;
    window.NetworkMonitor = ZEQ.diagnostics.NetworkMonitor;
    window.BackupRestoreSystem = ZEQ.sync.BackupRestoreSystem;
})(window.ZEQ);
