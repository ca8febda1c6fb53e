// Status island in the top bar: running time, task counts and service latency.

// The running time counts from when this script was evaluated, not from sign-in.
var startTime = Date.now();
var lastPingTime = 0;

// The page's service address as it stands when this script runs.
const ISLAND_SERVICE_URL = ZEQ.api.serviceAddress(undefined);
const PING_TIMEOUT = 3000;

// Hours are not wrapped: after 100 hours the text is "100:00:00".
function formatIslandRuntime(elapsed) {
    const pad2 = window.ZEQ.view.pad2;
    const hours = Math.floor(elapsed / 3600000);
    const minutes = Math.floor((elapsed % 3600000) / 60000);
    const seconds = Math.floor((elapsed % 60000) / 1000);
    return pad2(hours) + ':' + pad2(minutes) + ':' + pad2(seconds);
}

function showIslandTaskCounts() {
    const element = document.getElementById('task-status');
    const queue = window.globalTaskQueue;
    if (!element || !queue || typeof queue.getRunningTasks !== 'function' || typeof queue.getWaitingTasks !== 'function') {
        return;
    }
    const text = queue.getRunningTasks().length + '运行 ' + queue.getWaitingTasks().length + '等待';
    // Rewriting an unchanged text would still repaint the island every second.
    if (element.textContent !== text) {
        element.textContent = text;
    }
}

// The dot's pulse and the heart's beat are paused in the style sheet and moved
// on here, so their states change in the frame the running time is drawn in
// anyway: an animation on its own clock would cost frames of its own.
function stepIslandPulse(elapsed) {
    document.querySelectorAll('#node-pulse, .heartbeat-icon').forEach(function (element) {
        const animation = typeof element.getAnimations === 'function' ? element.getAnimations()[0] : null;
        if (animation) {
            animation.currentTime = elapsed % 2000;
        }
    });
}

function updateDynamicIsland() {
    const elapsed = Date.now() - startTime;
    const runtime = document.getElementById('runtime');
    if (runtime) {
        runtime.textContent = formatIslandRuntime(elapsed);
    }
    stepIslandPulse(elapsed);
    showIslandTaskCounts();
    // Not awaited: a slow probe does not hold back the next one.
    if (Date.now() - lastPingTime > 5000) {
        testPing();
    }
}

function islandPingColour(latency) {
    if (latency < 100) {
        return '#10b981';
    }
    return latency < 300 ? '#f59e0b' : '#ef4444';
}

function showIslandPing(text, colour) {
    const element = document.getElementById('ping');
    if (element) {
        element.textContent = text;
        element.style.color = colour;
    }
}

// Any reply counts, whatever its status: the probe measures the round trip.
async function testPing() {
    const started = Date.now();
    lastPingTime = started;
    try {
        await ZEQ.api.fetchWithin(ISLAND_SERVICE_URL + '/health', {}, PING_TIMEOUT);
        const latency = Date.now() - started;
        showIslandPing(latency + 'ms', islandPingColour(latency));
        if (window.NotificationCenter) NotificationCenter.networkStatus(true);
    } catch (e) {
        showIslandPing('超时', '#ef4444');
        if (window.NotificationCenter) NotificationCenter.networkStatus(false);
    }
}

function updateHeartbeatStatus(success) {
    const status = document.getElementById('heartbeat-status');
    if (!status) {
        return;
    }
    status.textContent = success ? '心跳正常' : '心跳异常';
    const dot = document.getElementById('node-pulse');
    if (dot) {
        const colour = success ? '#10b981' : '#ef4444';
        dot.style.background = colour;
        dot.style.boxShadow = '0 0 8px ' + colour;
    }
}

// The page's endless animations stop while the window is hidden or minimised:
// the style sheet pauses them under this class on the root element.
(function () {
    function followVisibility() {
        document.documentElement.classList.toggle('page-hidden', document.visibilityState === 'hidden');
    }
    document.addEventListener('visibilitychange', followVisibility);
    followVisibility();
})();

updateDynamicIsland();
setInterval(updateDynamicIsland, 1000);
