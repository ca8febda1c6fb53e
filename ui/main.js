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
