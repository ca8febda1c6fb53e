// Updates tab: the installed version as the host reports it, the service's
// latest version, and the way to its download page.
//
// The client is installed as a Debian package, so it cannot replace itself:
// an update found here is fetched in the system browser and installed with
// the package manager. The settings pane's own check (settings-manager.js)
// asks through window.UpdateCheck, so both views compare the same figures.
(function () {
    // A version is dotted numbers; anything longer than this is not one we
    // could show or compare sensibly.
    const MAX_VERSION_CHARS = 40;
    const VERSION_PATTERN = /^v?(\d{1,9}(?:\.\d{1,9}){0,5})$/;
    const MAX_NOTES_CHARS = 2000;
    const FOUND_COLOR = '#f59e0b';
    const CURRENT_COLOR = '#10b981';
    const FAILED_COLOR = '#ef4444';

    // What the service's last answer named: {version, downloadUrl} (the
    // address null when it named none usable). downloadUpdate opens only this:
    // a later answer without an address takes back the earlier one.
    let named = null;
    // Each newer version is announced in the notification centre once per page load.
    const announced = new Set();

    // The envelope and error readers every account view uses.
    const views = window.ZEQ.view;

    window.updateCheckInProgress = false;

    const log = views.log;


    // "1.2.3" from "1.2.3" or "v1.2.3"; null for anything else.
    function parseVersion(value) {
        if (typeof value !== 'string' || value.length > MAX_VERSION_CHARS) return null;
        const match = VERSION_PATTERN.exec(value.trim());
        return match ? match[1] : null;
    }

    function label(version) {
        return 'v' + version;
    }

    // The version the host was built as; null without a host (a plain browser).
    function installedVersion() {
        const config = window.ZEQ_CONFIG;
        return parseVersion(config && config.version);
    }

    // "0.2", "0.2.0" and "0.02.0" are one version: numbers without the
    // trailing zeros. null for anything that is not a version.
    function canonical(value) {
        const version = parseVersion(value);
        if (version === null) return null;
        const parts = version.split('.').map(Number);
        while (parts.length > 1 && parts[parts.length - 1] === 0) parts.pop();
        return parts.join('.');
    }

    // True when a is a later version than b; a missing part counts as 0.
    function isNewer(a, b) {
        const left = parseVersion(a);
        const right = parseVersion(b);
        if (left === null || right === null) return false;
        const x = left.split('.').map(Number);
        const y = right.split('.').map(Number);
        for (let i = 0; i < Math.max(x.length, y.length); i++) {
            const p = x[i] || 0;
            const q = y[i] || 0;
            if (p !== q) return p > q;
        }
        return false;
    }

    // Only a web address may be opened: the host hands it to the system browser.
    function webAddress(value) {
        if (typeof value !== 'string') return null;
        try {
            const url = new URL(value);
            return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
        } catch (e) {
            return null;
        }
    }

    // The service's latest client version: {version, downloadUrl, releaseNotes}.
    // downloadUrl is null unless it is a web address. Throws with the reason.
    async function latest() {
        if (typeof window.callAPI !== 'function') throw new Error('服务接口未加载');
        const reply = await window.callAPI('/system/version', 'GET');
        if (!views.isRecord(reply) || reply.success !== true) {
            throw new Error(views.replyError(reply, '服务未返回版本信息'));
        }
        const data = views.isRecord(reply.data) ? reply.data : {};
        const version = parseVersion(data.latestVersion);
        if (version === null) throw new Error('服务返回的版本号无效');
        const notes = typeof data.releaseNotes === 'string' ? data.releaseNotes.slice(0, MAX_NOTES_CHARS) : '';
        return { version: version, downloadUrl: webAddress(data.downloadUrl), releaseNotes: notes };
    }

    // The whole comparison both views run: {installed, latest, newer}.
    async function check() {
        const installed = installedVersion();
        if (installed === null) throw new Error('无法读取当前版本（只能在客户端中检查）');
        const found = await latest();
        named = { version: canonical(found.version), downloadUrl: found.downloadUrl };
        const newer = isNewer(found.version, installed);
        if (newer) announce(found);
        return { installed: installed, latest: found, newer: newer };
    }

    function announce(found) {
        const version = canonical(found.version);
        if (announced.has(version)) return;
        announced.add(version);
        const centre = window.NotificationCenter;
        if (centre && typeof centre.add === 'function') {
            centre.add({ type: 'system', title: '系统更新', message: '发现新版本 ' + label(found.version) });
        }
    }

    // ---- The tab ----

    function setStatus(text, color) {
        const status = document.getElementById('update-status');
        if (!status) return;
        status.textContent = text;
        status.style.color = color;
    }

    function stampCheckTime() {
        const field = document.getElementById('update-check-time');
        if (!field) return;
        const now = new Date();
        field.textContent = now.toLocaleDateString('zh-CN') + ' ' + now.toLocaleTimeString('zh-CN');
    }

    // The release notes of a newer version go above the installed one's entry.
    function showReleaseNotes(found) {
        const history = document.getElementById('update-history');
        if (!history) return;
        const old = history.querySelector('.update-history-latest');
        if (old) old.remove();
        if (!found.releaseNotes) return;
        const entry = document.createElement('div');
        entry.className = 'update-history-entry update-history-latest';
        const heading = document.createElement('strong');
        heading.textContent = label(found.version);
        const notes = document.createElement('p');
        notes.style.whiteSpace = 'pre-wrap';
        notes.textContent = found.releaseNotes;
        entry.append(heading, notes);
        history.prepend(entry);
    }

    function showInstalled() {
        const installed = installedVersion();
        const text = installed === null ? '—' : label(installed);
        const card = document.getElementById('update-current-version');
        if (card) card.textContent = text;
        const entry = document.querySelector('#update-history .update-history-version');
        if (entry) entry.textContent = text;
    }

    async function checkForUpdates() {
        if (window.updateCheckInProgress) return;
        window.updateCheckInProgress = true;
        try {
            log('info', '🔍 正在检查更新...');
            stampCheckTime();
            let result;
            try {
                result = await check();
            } catch (error) {
                setStatus('检查失败', FAILED_COLOR);
                log('error', '❌ 检查更新失败: ' + views.errorText(error));
                alert('❌ 检查更新失败: ' + views.errorText(error));
                return;
            }
            if (!result.newer) {
                setStatus('已是最新', CURRENT_COLOR);
                log('success', '✅ 当前已是最新版本');
                alert('✅ 当前已是最新版本');
                return;
            }
            const version = label(result.latest.version);
            setStatus('发现新版本', FOUND_COLOR);
            log('success', '✅ 发现新版本 ' + version);
            showReleaseNotes(result.latest);
            if (!result.latest.downloadUrl) {
                log('warn', '⚠️ 服务没有给出可用的下载地址');
                alert('发现新版本 ' + version + '\n\n服务没有给出可用的下载地址');
                return;
            }
            if (confirm('发现新版本 ' + version + '\n\n是否立即下载并更新？')) {
                downloadUpdate(result.latest.version);
            }
        } finally {
            window.updateCheckInProgress = false;
        }
    }

    // Whether the system browser took the address. In the client the host's
    // link opener decides and says so (it refuses, say, a huge address or one
    // with a password in it); a plain browser gives no window when it blocks
    // the page.
    async function openInBrowser(page) {
        const host = views.host();
        if (!host) return window.open(page, '_blank') != null;
        try {
            await host.invoke('opener:open_url', { url: page });
            return true;
        } catch (error) {
            return false;
        }
    }

    function refuseDownload(reason) {
        log('error', '❌ 无法打开下载页面: ' + reason);
        alert('❌ 无法打开下载页面: ' + reason);
        return false;
    }

    // Opens the download page the last check named for this version in the
    // system browser; the download itself is the browser's.
    async function downloadUpdate(version) {
        const wanted = parseVersion(version);
        const page = wanted !== null && named !== null && named.version === canonical(wanted) ? named.downloadUrl : null;
        if (!page) {
            return refuseDownload(wanted === null
                ? '版本号无效'
                : '没有 ' + label(wanted) + ' 的下载地址，请先检查更新');
        }
        if (!(await openInBrowser(page))) return refuseDownload('下载地址被拒绝');
        log('info', '📥 已在浏览器中打开 ' + label(wanted) + ' 的下载页面');
        return true;
    }

    // A Debian package cannot be replaced from inside the running program.
    function installUpdate(version) {
        const wanted = parseVersion(version);
        const which = wanted === null ? '新版本' : label(wanted);
        log('info', 'ℹ️ ' + which + ' 需要通过系统的软件包管理器安装');
        alert('客户端无法自行安装更新。\n\n'
            + '请在下载页面下载 ' + which + ' 的 .deb 软件包，'
            + '然后用系统的软件包管理器安装（例如 sudo apt install ./软件包文件名.deb），'
            + '安装完成后重新启动客户端。');
    }

    function onChannelChange(event) {
        const select = event.target;
        const option = select.options[select.selectedIndex];
        log('info', '🎯 更新频道切换为: ' + (option ? option.text : select.value));
    }

    document.addEventListener('DOMContentLoaded', function () {
        showInstalled();
        const channel = document.getElementById('update-channel');
        if (channel) channel.addEventListener('change', onChannelChange);
    });

    window.checkForUpdates = checkForUpdates;
    window.downloadUpdate = downloadUpdate;
    window.installUpdate = installUpdate;
    window.UpdateCheck = {
        installedVersion: installedVersion,
        isNewer: isNewer,
        latest: latest,
        check: check
    };
})();
