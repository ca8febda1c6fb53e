// The page shell (pages, tabs, the error box, the connection badge, file
// downloads) and the start-up. The service, the log, the session and the
// node's background work live in modules/ (see ZEQ there).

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

// What the core modules show through; they call it only once the page runs.
ZEQ.shell = {
    showPage: showPage,
    showError: showError,
    updateStatusBadge: updateStatusBadge,
    offerDownload: offerDownload
};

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
    ZEQ.log.add('INFO', '客户端启动');
    ZEQ.log.add('INFO', '连接生产服务器: ' + ZEQ.api.serviceHost(ZEQ.api.callBaseUrl()));

    ZEQ.auth.restore();
}

// ---- Handlers ----

function attachSessionHandlers() {
    document.getElementById('login-btn').addEventListener('click', ZEQ.auth.signIn);
    document.getElementById('register-btn').addEventListener('click', ZEQ.auth.openAccountRegistration);
    // One listener on the document: the settings pane may draw its button
    // after this script ran, or draw it again.
    document.addEventListener('click', function (event) {
        if (event.target instanceof Element && event.target.closest('#logout-btn')) {
            ZEQ.auth.signOut();
        }
    });
}

attachSessionHandlers();
// Registered by the last script, so this start-up runs after every other view's.
document.addEventListener('DOMContentLoaded', startClient);
