// The node: what it reports of the machine, its registration, and the
// session's background work (heartbeat, task pull, dashboard refresh) on the
// one heartbeat/pull loop that the automation route uses too.
window.ZEQ = window.ZEQ || {};

(function (ZEQ) {
    // The id the service knows this node by; null until it is registered or restored.
    let nodeId = null;

    // The processor count this node reports. The host's web view does not expose
    // navigator.hardwareConcurrency (every machine would read as the fallback 4),
    // so inside the host the figure is the host's get_system_info cpu_cores; the
    // web view's figure stays for a page without a host or when the host cannot
    // answer. The host is asked once, as soon as this script runs.
    const machineProcessors = (function () {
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

    // The host's figure once it has answered (machineProcessors below asks it), the
    // web view's own until then or without a host.
    function machineCores() {
        return machineProcessors.count();
    }

    // The same figure, waiting a moment for the host's answer when it has not come yet.
    async function machineCoresSettled() {
        return machineProcessors.settled();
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
            const response = await ZEQ.api.callAPI('/compute/clients/register', 'POST', registration);
            if (!(response && response.success)) {
                console.error(response && response.error);
                return false;
            }
            if (response.nodeId) {
                nodeId = response.nodeId;
            }
            localStorage.setItem('nodeId', nodeId);
            ZEQ.shell.updateStatusBadge(true);
            return true;
        } catch (e) {
            ZEQ.log.add('ERROR', '节点注册失败: ' + e.message);
            return false;
        }
    }

    // ---- The heartbeat/pull loop ----

    // One repeating run, by a plan { enabled, periodMs }. Both routes (the
    // session's below and the automation route of api-integration.js) build
    // their heartbeat and pull on it.
    class RepeatingRun {
        constructor(run) {
            this.run = run;
            this.timer = null;
        }

        // Re-arms the timer by the plan, so new periods take effect at once;
        // `runNow` also runs once at once. Says whether it runs.
        start(plan, runNow) {
            this.stop();
            if (!plan.enabled) {
                return false;
            }
            this.timer = setInterval(this.run, plan.periodMs);
            if (runNow) {
                this.run();
            }
            return true;
        }

        stop() {
            clearInterval(this.timer);
            this.timer = null;
        }
    }

    // A node's heartbeat and task pull.
    class NodeLoops {
        constructor(heartbeat, pull) {
            this.heartbeat = new RepeatingRun(heartbeat);
            this.pull = new RepeatingRun(pull);
        }

        stop() {
            this.heartbeat.stop();
            this.pull.stop();
        }
    }

    // ---- The session's route ----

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
            const response = await ZEQ.api.callAPI('/compute/clients/heartbeat', 'POST', {
                nodeId: nodeId,
                status: 'online',
                last_heartbeat: new Date().toISOString(),
                current_load: cpuUsage,
                memory_free: Math.floor(memoryTotal * (100 - memoryUsage) / 100),
                memory_total: memoryTotal,
                compute_power: machineCores() * 100,
                runningTasks: []
            }, 0, timeout || ZEQ.api.API_TIMEOUT);
            if (response && response.success) {
                ZEQ.log.add('INFO', '心跳发送成功 - CPU: ' + cpuUsage.toFixed(1) + '%, 内存: ' + memoryUsage.toFixed(1) + '%');
                ZEQ.shell.updateStatusBadge(true);
                reportHeartbeatToIsland(true);
            } else {
                ZEQ.log.add('WARN', '心跳发送失败');
                reportHeartbeatToIsland(false);
            }
        } catch (e) {
            ZEQ.log.add('ERROR', '心跳失败: ' + e.message);
            ZEQ.shell.updateStatusBadge(false);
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
            ZEQ.log.add('WARN', '单次拉取最多加入 ' + MAX_TASKS_PER_PULL + ' 个任务，已丢弃 ' + (tasks.length - MAX_TASKS_PER_PULL) + ' 个');
        }
        tasks.slice(0, MAX_TASKS_PER_PULL).forEach(function (task) {
            queue.addTask(task);
            ZEQ.log.add('INFO', '任务加入队列: ' + TaskFields.logText(task.id) + ' (' + TaskFields.logText(task.task_type) + ')');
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
        ZEQ.log.add('INFO', '正在拉取任务...');
        try {
            const response = await ZEQ.api.callAPI('/compute/tasks/pull?nodeId=' + encodeURIComponent(nodeId));
            if (!(response && response.success)) {
                ZEQ.log.add('INFO', '暂无可执行任务');
                return;
            }
            // Entries that are not task objects cannot be queued; the rest still are.
            const tasks = tasksOfPullReply(response).filter(function (task) {
                return task !== null && typeof task === 'object';
            });
            ZEQ.log.add('SUCCESS', '拉取到 ' + tasks.length + ' 个任务');
            if (tasks.length > 0) {
                queuePulledTasks(tasks);
            }
        } catch (e) {
            ZEQ.log.add('ERROR', '拉取任务失败: ' + e.message);
        }
    }

    async function manualPullTasks() {
        console.log('🔄 手动拉取任务...');
        await pullTasks();
        alert('任务拉取请求已发送');
    }

    const sessionLoops = new NodeLoops(sendHeartbeat, pullTasks);
    let backgroundServicesStarted = false;
    let dashboardInterval = null;

    // Ends the session's loops; saved settings no longer restart them until the
    // next sign-in starts them again.
    function stopBackgroundServices() {
        backgroundServicesStarted = false;
        sessionLoops.stop();
        clearInterval(dashboardInterval);
        dashboardInterval = null;
    }

    // Whether and how often the heartbeat and the task pull run follows the saved
    // settings (settings-manager.js); `runNow` also runs each once at once.
    function startHeartbeatAndPull(runNow) {
        const settings = window.clientSettings;
        const heartbeat = settings ? settings.heartbeat() : { enabled: true, periodMs: 30000 };
        const pull = settings ? settings.taskPull() : { enabled: true, periodMs: 30000 };

        sessionLoops.heartbeat.start(heartbeat, runNow);
        ZEQ.log.add(heartbeat.enabled ? 'SUCCESS' : 'INFO', heartbeat.enabled ? '心跳机制已启动（' + heartbeat.periodMs / 1000 + '秒间隔）' : '自动心跳已关闭');

        sessionLoops.pull.start(pull, runNow);
        ZEQ.log.add(pull.enabled ? 'SUCCESS' : 'INFO', pull.enabled ? '任务拉取已启动（' + pull.periodMs / 1000 + '秒间隔）' : '自动拉取任务已关闭');
    }

    // Saved settings take effect at once on a running session.
    function restartBackgroundTimers() {
        if (backgroundServicesStarted) {
            startHeartbeatAndPull(false);
        }
    }

    function startBackgroundServices() {
        ZEQ.log.add('INFO', '启动后台服务...');
        backgroundServicesStarted = true;
        startHeartbeatAndPull(true);

        // A second sign-in in the same page (after an expired session) replaces
        // the refresh rather than adding another.
        clearInterval(dashboardInterval);
        dashboardInterval = setInterval(ZEQ.dashboard.load, 5000);
        ZEQ.log.add('SUCCESS', '仪表盘自动更新已启动（5秒间隔）');
    }

    ZEQ.node = {
        id: function () { return nodeId; },
        setId: function (id) { nodeId = id; },
        machineProcessors: machineProcessors,
        machineCores: machineCores,
        machineMemoryGiB: machineMemoryGiB,
        NodeLoops: NodeLoops,
        registerNode: registerNode,
        sendHeartbeat: sendHeartbeat,
        pullTasks: pullTasks,
        manualPullTasks: manualPullTasks,
        running: function () { return backgroundServicesStarted; },
        startBackgroundServices: startBackgroundServices,
        stopBackgroundServices: stopBackgroundServices,
        restartBackgroundTimers: restartBackgroundTimers
    };
})(window.ZEQ);
