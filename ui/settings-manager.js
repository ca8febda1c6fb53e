// Settings form: loading, saving, backups and account actions, and the saved
// settings that drive what the client does (heartbeat, task pull, queue
// limit, desktop notifications, log level, session restore, start-up).
//
// Everything lives inside this function so that none of its names can clash
// with another classic script of the page; what the page, its inline handlers
// and the other scripts use is published on window at the bottom.
(function () {
    'use strict';

    // The store of the saved settings and what they drive (ZEQ.settings),
    // and the page's view tools. One run of an account action at a time: a
    // second click while the service is asked does nothing.
    const saved = window.ZEQ.settings;
    const views = window.ZEQ.view;
    const { FIELDS, serviceAddress, defaults, readStored, validValue: validSettingValue, client: clientSettings } = saved;
    const { isRecord, errorText, host, log, ignoredWhileRunning: oneAtATime } = views;
    const SLIDER_LABELS = [['cpu-limit', 'cpu-limit-value', 'cpuLimit'], ['memory-limit', 'memory-limit-value', 'memoryLimit'], ['gpu-memory', 'gpu-memory-value', 'gpuMemory']];

    // ---- Controls ----

    // The log view's level filter comes earlier in the page with the same id
    // as this form's log-level select; the form's own controls are looked up
    // inside the settings pane, so the filter is never touched.
    function control(id) {
        const pane = document.getElementById('settings-tab');
        if (pane) {
            const inPane = pane.querySelector('[id="' + id + '"]');
            if (inPane) return inPane;
        }
        return id === 'log-level' ? null : document.getElementById(id);
    }

    function setValueIfExists(id, value) {
        const element = control(id);
        if (element) element.value = value === null || value === undefined ? '' : String(value);
    }

    function setCheckedIfExists(id, checked) {
        const element = control(id);
        if (element) element.checked = Boolean(checked);
    }

    function setTextIfExists(id, text) {
        const element = control(id);
        if (element) element.textContent = text === null || text === undefined ? '' : String(text);
    }

    // ---- Reading, applying, collecting, storing ----

    function applySettingsToUI(settings) {
        FIELDS.forEach(function (field) {
            if (!Object.prototype.hasOwnProperty.call(settings, field.key)) return;
            const value = settings[field.key];
            if (field.kind === 'check') setCheckedIfExists(field.id, value);
            else setValueIfExists(field.id, value);
        });
        setValueIfExists('api-url', serviceAddress());
        SLIDER_LABELS.forEach(function (slider) {
            if (Object.prototype.hasOwnProperty.call(settings, slider[2])) setTextIfExists(slider[1], settings[slider[2]]);
        });
    }

    // The stored values the form can show as they are. A select given a
    // value it has no option for shows an empty box, and the next save would
    // store that emptiness; such a value counts as not saved, as it does for
    // what the settings drive (ZEQ.settings.savedValue).
    function usableStored(stored) {
        const usable = {};
        FIELDS.forEach(function (field) {
            if (!Object.prototype.hasOwnProperty.call(stored, field.key)) return;
            if (validSettingValue(field, stored[field.key])) usable[field.key] = stored[field.key];
            else log('WARN', '已保存的设置项 ' + field.key + ' 的值无效，已使用默认值');
        });
        return usable;
    }

    // A stored object that cannot be read would leave the form as the markup
    // draws it, and the next save would store the markup's marks (task
    // priority "high", say) as if the user had chosen them: the defaults are
    // shown instead, and the log says why.
    function loadSettings() {
        const text = localStorage.getItem(saved.KEY);
        let settings = null;
        if (text !== null) {
            settings = readStored();
            if (!settings) log('WARN', '已保存的设置无法读取，已载入默认设置');
        }
        // Keys a stored object lacks keep their defaults rather than showing "undefined".
        settings = Object.assign(defaults(), settings ? usableStored(settings) : {});
        applySettingsToUI(settings);
        return settings;
    }

    // Integers are read as the integer part of the field's text; an emptied
    // field gives null. The field's minimum and maximum are not enforced here.
    function collectAllSettings() {
        const settings = {};
        FIELDS.forEach(function (field) {
            const element = control(field.id);
            if (!element) return;
            if (field.kind === 'check') {
                settings[field.key] = element.checked;
            } else if (field.kind === 'int') {
                const number = parseInt(element.value, 10);
                settings[field.key] = Number.isNaN(number) ? null : number;
            } else {
                settings[field.key] = element.value;
            }
        });
        return settings;
    }

    function store(settings) {
        const previous = readStored();
        saved.write(settings);
        takeEffect(previous, settings);
    }

    function saveAllSettings() {
        store(collectAllSettings());
        log('success', '✅ 所有设置已保存');
        alert('✅ 设置保存成功！\n\n部分设置需要重启应用后生效。');
    }

    function saveWalletInfo() {
        const address = control('wallet-address');
        const name = control('account-name');
        const walletAddress = address ? address.value : '';
        if (!walletAddress) {
            alert('请输入钱包地址');
            return;
        }
        const settings = collectAllSettings();
        settings.walletAddress = walletAddress;
        settings.accountName = name ? name.value : '';
        store(settings);
        log('success', '💰 钱包信息已保存');
        alert('✅ 钱包信息保存成功！');
    }

    function resetSettings() {
        if (!confirm('⚠️ 确定要重置所有设置吗？\n\n将恢复为默认设置！')) return;
        store(defaults());
        loadSettings();
        log('warn', '⚠️ 设置已重置为默认值');
        alert('✅ 设置已重置');
    }

    // The host's commands: the autostart entry and whether the window starts
    // minimised (both must be known before any page exists), the web view's
    // HTTP cache, and a file the user picks.
    const HOST_COMMANDS = {
        autostart: 'set_autostart',
        startMinimized: 'set_start_minimized',
        clearHttpCache: 'clear_web_cache',
        pickFile: 'choose_file'
    };

    // The host's refusal already names what failed.
    function tellHost(command, args) {
        const bridge = host();
        if (!bridge) return;
        new Promise(function (resolve) { resolve(bridge.invoke(command, args)); }).catch(function (error) {
            log('WARN', errorText(error));
        });
    }

    function changed(previous, next, key) {
        return !previous || previous[key] !== next[key];
    }

    function startQueueIfRoom() {
        if (typeof window.processPendingTasks !== 'function' || !window.globalTaskQueue) return;
        Promise.resolve().then(window.processPendingTasks).catch(function (error) {
            console.error('处理任务队列失败:', error);
        });
    }

    function takeEffect(previous, next) {
        const queue = window.globalTaskQueue;
        if (queue && typeof queue === 'object' && 'maxConcurrent' in queue) {
            queue.maxConcurrent = clientSettings.queueLimit();
            // A raised limit lets waiting tasks start now rather than at the next pull.
            startQueueIfRoom();
        }
        ZEQ.node.restartBackgroundTimers();
        const automation = window.automationService;
        if (automation && typeof automation.restartTimers === 'function') automation.restartTimers();
        if (changed(previous, next, 'autoStart') && typeof next.autoStart === 'boolean') {
            tellHost(HOST_COMMANDS.autostart, { enabled: next.autoStart });
        }
        if (changed(previous, next, 'minimizeStart') && typeof next.minimizeStart === 'boolean') {
            tellHost(HOST_COMMANDS.startMinimized, { enabled: next.minimizeStart });
        }
    }

    // A session stored by an earlier run is not restored when the user chose
    // not to be remembered. This runs while the scripts are evaluated, before
    // any view's start-up looks for a stored token.
    let sessionForgotten = false;
    if (!clientSettings.remembersLogin() && localStorage.getItem('token')) {
        ['token', 'user', 'nodeId', 'username'].forEach(function (key) { localStorage.removeItem(key); });
        if (window.apiClient && typeof window.apiClient.clearToken === 'function') window.apiClient.clearToken();
        sessionForgotten = true;
    }

    // ---- Service calls of the account actions ----

    // The reply's data when the service accepted, else throws its text.
    async function askService(endpoint, method, body, fallback) {
        const reply = await ZEQ.api.callAPI(endpoint, method, body);
        if (!reply || reply.success !== true) {
            throw new Error(views.replyError(reply, fallback));
        }
        return isRecord(reply.data) ? reply.data : {};
    }

    // ---- Password ----

    function fieldValue(id) {
        const element = control(id);
        return element ? element.value : '';
    }

    const changePassword = oneAtATime(async function () {
        const current = fieldValue('current-password');
        const next = fieldValue('new-password');
        const confirmation = fieldValue('confirm-password');
        if (!current || !next || !confirmation) {
            alert('请填写完整的密码信息');
            return;
        }
        if (next !== confirmation) {
            alert('两次输入的新密码不一致');
            return;
        }
        if (next.length < 6) {
            alert('新密码长度不能少于6位');
            return;
        }
        try {
            await askService('/users/password', 'POST', { currentPassword: current, newPassword: next }, '密码修改失败');
        } catch (error) {
            log('WARN', '🔒 密码修改失败: ' + errorText(error));
            alert('密码修改失败: ' + errorText(error));
            return;
        }
        forgetApiKey();
        log('success', '🔒 密码修改成功');
        alert('✅ 密码修改成功！请重新登录。');
        // The text asks the user to sign in again, so the session ends here.
        ZEQ.auth.endSession();
    });

    function setup2FA() {
        alert('🔑 双因素认证\n\n请扫描二维码或使用密钥配置认证器应用。\n\n（功能开发中）');
    }

    // ---- API key ----
    //
    // The service keeps only a hash of the account's key, so it hands the key
    // over once: when it creates it (the first ask, or a regeneration). After
    // that it only says that a key exists and its prefix. The key handed over
    // is kept in this page's memory for showing and copying, never stored.

    const MASK_LENGTH = 28;
    const ONCE_ONLY = '出于安全考虑，API密钥只在生成时显示一次。';

    // The key text when the service handed it over in this page's life.
    let apiKey = null;
    let keyConfigured = false;
    let keyPrefix = '';
    let apiKeyRead = false;
    // The session the above belongs to: another account signed in on this
    // page must never be shown the first one's key.
    let keySession = null;
    // Moves on whenever the service retires the key, so that a reply read
    // before that cannot bring the old key back.
    let keyGeneration = 0;

    // Printable and short: a key goes to the clipboard, where a line break
    // or a control character would do harm on pasting.
    function isApiKey(value) {
        return typeof value === 'string' && value.length <= 200 && /^[\x21-\x7e]+$/.test(value);
    }

    function isKeyPrefix(value) {
        return typeof value === 'string' && /^[a-z]{2}-$/.test(value);
    }

    function sessionToken() {
        return localStorage.getItem('token');
    }

    function showMaskedKey() {
        const field = control('api-key');
        if (!field) return;
        if (!keyConfigured) {
            field.value = '未配置';
            return;
        }
        const prefix = apiKey ? apiKey.slice(0, 3) : keyPrefix;
        field.value = (isKeyPrefix(prefix) ? prefix : '') + '*'.repeat(MASK_LENGTH);
    }

    // A reply that says a key exists without handing it over leaves the key
    // this page was given: the service can never show it again.
    function keepReply(data, session) {
        if (session !== keySession) apiKey = null;
        keySession = session;
        if (isApiKey(data.apiKey)) apiKey = data.apiKey;
        else if (data.configured !== true) apiKey = null;
        keyConfigured = apiKey !== null || data.configured === true;
        keyPrefix = isKeyPrefix(data.prefix) ? data.prefix : '';
        apiKeyRead = true;
        showMaskedKey();
    }

    // The service retired the key (a password change, the other sessions
    // ended, a regeneration under way): the next ask gets a new one.
    function forgetApiKey() {
        apiKey = null;
        keyConfigured = false;
        keyPrefix = '';
        apiKeyRead = false;
        keyGeneration += 1;
        showMaskedKey();
    }

    // Asks the service once at a time: a call made while one is under way
    // gets the same promise. A failure is thrown to the caller.
    let keyReading = null;
    function readApiKey() {
        if (!keyReading) {
            const generation = keyGeneration;
            const session = sessionToken();
            keyReading = askService('/users/api-key', 'GET', null, 'API密钥读取失败').then(function (data) {
                if (generation === keyGeneration) keepReply(data, session);
            }).finally(function () {
                keyReading = null;
            });
        }
        return keyReading;
    }

    // Read when the pane is shown; a failure leaves the field as it was.
    function loadApiKey() {
        return readApiKey().catch(function (error) {
            log('WARN', 'API密钥读取失败: ' + errorText(error));
        });
    }

    // What is known of the key, read first when it has not been (or was
    // read for another session); throws when it cannot be read. A read under
    // way (the pane was just shown) is waited for, as it may change the answer.
    async function keyState() {
        if (apiKeyRead && keySession !== sessionToken()) forgetApiKey();
        if (apiKeyRead && keyReading) await keyReading.catch(function () {});
        if (!apiKeyRead) await readApiKey();
        return { key: apiKey, configured: keyConfigured };
    }

    async function showApiKey() {
        let state;
        try {
            state = await keyState();
        } catch (error) {
            alert('API密钥读取失败: ' + errorText(error));
            return;
        }
        if (state.key) alert('🔐 API密钥\n\n' + state.key + '\n\n请妥善保管，不要泄露给他人！');
        else if (state.configured) alert('🔐 API密钥\n\n' + ONCE_ONLY + '\n\n如需查看，请重新生成API密钥（旧密钥将立即失效）。');
        else alert('🔐 API密钥\n\n未配置');
    }

    const regenerateApiKey = oneAtATime(async function () {
        if (!confirm('⚠️ 确定要重新生成API密钥吗？\n\n旧密钥将立即失效！')) return;
        const session = sessionToken();
        let data;
        try {
            data = await askService('/users/api-key/regenerate', 'POST', null, 'API密钥生成失败');
        } catch (error) {
            alert('API密钥生成失败: ' + errorText(error));
            return;
        }
        // The old key is void whatever the reply holds.
        forgetApiKey();
        keepReply({ apiKey: data.apiKey, prefix: data.prefix, configured: true }, session);
        if (!apiKey) {
            log('WARN', '🔄 API密钥已重新生成，但服务未返回可用的密钥');
            alert('⚠️ 新的API密钥已生成，但服务未返回可用的密钥\n\n如需使用，请再次重新生成API密钥。');
            return;
        }
        log('warn', '🔄 API密钥已重新生成');
        alert('✅ 新的API密钥已生成');
    });

    async function copyApiKey() {
        let state;
        try {
            state = await keyState();
        } catch (error) {
            alert('API密钥读取失败: ' + errorText(error));
            return;
        }
        if (!state.key) {
            alert(state.configured
                ? '📋 无法复制API密钥\n\n' + ONCE_ONLY + '\n\n如需使用，请重新生成API密钥（旧密钥将立即失效）。'
                : '未配置API密钥，无法复制');
            return;
        }
        try {
            await navigator.clipboard.writeText(state.key);
        } catch (error) {
            alert('复制失败: ' + errorText(error));
            return;
        }
        log('info', '📋 API密钥已复制到剪贴板');
        alert('✅ API密钥已复制');
    }

    // ---- Sessions ----

    const clearAllSessions = oneAtATime(async function () {
        if (!confirm('⚠️ 确定要清除所有会话吗？\n\n其他设备将被强制退出登录！')) return;
        let data;
        try {
            data = await askService('/auth/sessions/revoke-others', 'POST', null, '清除会话失败');
        } catch (error) {
            alert('清除会话失败: ' + errorText(error));
            return;
        }
        forgetApiKey();
        const ended = Number.isInteger(data.ended) ? data.ended : null;
        log('warn', '🚫 已清除所有会话');
        alert('✅ 所有会话已清除' + (ended === null ? '' : '\n\n其他设备上的 ' + ended + ' 个会话已结束'));
    });

    // ---- Files: backup and configuration ----

    function offerJsonDownload(value, fileName) {
        offerDownload(JSON.stringify(value, null, 2), fileName, 'application/json');
    }

    // The settings, the activity log and the task history; no session token
    // or password is part of any of them.
    function backupData() {
        const history = Array.isArray(window.taskHistory) ? window.taskHistory : [];
        const backup = {
            settings: collectAllSettings(),
            logs: ZEQ.log.entries,
            history: history,
            timestamp: new Date().toISOString()
        };
        offerJsonDownload(backup, 'zeq-backup-' + Date.now() + '.json');
        log('success', '💾 数据备份已导出');
    }

    function exportConfig() {
        offerJsonDownload(collectAllSettings(), 'zeq-config-' + Date.now() + '.json');
        log('success', '📤 配置已导出');
    }

    // The client's own files are a few hundred kilobytes at most; the host's
    // file chooser refuses anything above the same bound.
    const CONFIG_FILE_LIMIT = 64 * 1024;
    const BACKUP_FILE_LIMIT = 1024 * 1024;

    class FileRefused extends Error {}

    // The text of a file the user picks: through the host's file chooser in
    // the client, through the page's own file input in a plain browser.
    // Resolves null when the user picks nothing.
    function pickTextFile(limit, purpose) {
        const bridge = host();
        if (bridge) {
            return new Promise(function (resolve) {
                resolve(bridge.invoke(HOST_COMMANDS.pickFile, { purpose: purpose }));
            }).then(function (picked) {
                if (picked === null || picked === undefined) return null;
                if (!isRecord(picked) || typeof picked.text !== 'string') throw new FileRefused('无法读取所选文件');
                return picked.text;
            }, function (error) {
                throw new FileRefused(errorText(error));
            });
        }
        return new Promise(function (resolve, reject) {
            const input = document.createElement('input');
            input.type = 'file';
            input.accept = '.json,application/json';
            input.style.display = 'none';
            input.addEventListener('change', function () {
                const file = input.files && input.files[0];
                input.remove();
                if (!file) {
                    resolve(null);
                    return;
                }
                if (file.size > limit) {
                    reject(new FileRefused(tooLarge(limit)));
                    return;
                }
                file.text().then(resolve, function (error) { reject(new FileRefused(errorText(error))); });
            });
            input.addEventListener('cancel', function () {
                input.remove();
                resolve(null);
            });
            document.body.appendChild(input);
            input.click();
        });
    }

    function tooLarge(limit) {
        return '文件过大（上限 ' + (limit >= 1024 * 1024 ? limit / (1024 * 1024) + ' MB' : limit / 1024 + ' KB') + '）';
    }

    function parseJsonFile(text, limit) {
        // Counted in UTF-16 units, which never undercounts the file's bytes by more than it matters here.
        if (text.length > limit) throw new FileRefused(tooLarge(limit));
        try {
            return JSON.parse(text);
        } catch (e) {
            throw new FileRefused('文件不是有效的JSON');
        }
    }

    // A settings object as this client writes it: every one of its keys,
    // none other, each of the right kind. Returns it in table order.
    function checkedSettings(value, what) {
        const keys = isRecord(value) ? Object.keys(value) : [];
        if (!keys.some(function (key) { return saved.hasField(key); })) {
            throw new FileRefused('不是本客户端的' + what);
        }
        keys.forEach(function (key) {
            if (!saved.hasField(key)) throw new FileRefused('未知的设置项: ' + key);
        });
        const settings = {};
        FIELDS.forEach(function (field) {
            if (!Object.prototype.hasOwnProperty.call(value, field.key)) throw new FileRefused('缺少设置项: ' + field.key);
            if (!validSettingValue(field, value[field.key])) throw new FileRefused('设置项 ' + field.key + ' 的值无效');
            settings[field.key] = value[field.key];
        });
        // The address is the build's, whatever the file says.
        settings.apiUrl = serviceAddress();
        return settings;
    }

    function hasOnlyKeys(value, allowed) {
        return Object.keys(value).every(function (key) { return allowed.indexOf(key) >= 0; });
    }

    function isRecordOrNull(value) {
        return value === null || isRecord(value);
    }

    function isTime(value) {
        return typeof value === 'string' && Number.isFinite(Date.parse(value));
    }

    // A backup of this view (settings, logs, history, timestamp) or the full
    // backup of the advanced features (version, timestamp, data); either way
    // the settings are what a restore applies.
    function backupSettings(value) {
        const refused = new FileRefused('不是本客户端的备份文件');
        if (!isRecord(value)) throw refused;
        if (hasOnlyKeys(value, ['settings', 'logs', 'history', 'timestamp']) && 'settings' in value) {
            if (!Array.isArray(value.logs) || !Array.isArray(value.history) || !isTime(value.timestamp)) throw refused;
            return { settings: checkedSettings(value.settings, '备份文件'), timestamp: value.timestamp };
        }
        if (hasOnlyKeys(value, ['version', 'timestamp', 'data']) && typeof value.version === 'string' && isRecord(value.data)) {
            const data = value.data;
            const known = ['settings', 'logs', 'taskHistory', 'walletData', 'referralData', 'auditLogs', 'nodeId'];
            if (!isTime(value.timestamp) || !hasOnlyKeys(data, known) || !('settings' in data)) throw refused;
            const kinds = {
                logs: Array.isArray, taskHistory: Array.isArray, auditLogs: Array.isArray,
                walletData: isRecordOrNull, referralData: isRecordOrNull,
                nodeId: function (id) { return id === null || typeof id === 'string'; }
            };
            Object.keys(kinds).forEach(function (key) {
                if (key in data && !kinds[key](data[key])) throw refused;
            });
            return { settings: checkedSettings(data.settings, '备份文件'), timestamp: value.timestamp };
        }
        throw refused;
    }

    // Picks, checks and applies a file; nothing is stored unless all of it passed.
    async function importFile(limit, purpose, read, applied, failureTitle) {
        let result;
        try {
            const text = await pickTextFile(limit, purpose);
            if (text === null) return;
            result = read(parseJsonFile(text, limit));
        } catch (error) {
            const reason = error instanceof FileRefused ? error.message : errorText(error);
            log('WARN', failureTitle + ': ' + reason);
            alert('❌ ' + failureTitle + '\n\n' + reason + '\n\n当前设置未做任何更改。');
            return;
        }
        store(result.settings);
        applySettingsToUI(result.settings);
        applied(result);
    }

    function restoreData() {
        return importFile(BACKUP_FILE_LIMIT, '选择备份文件', backupSettings, function (result) {
            log('success', '📥 数据已从备份恢复');
            alert('✅ 数据恢复成功！\n\n已恢复备份中的全部设置（备份时间: ' + result.timestamp + '）。\n运行日志和任务历史不做恢复：日志只记录本次运行，任务历史来自服务器。');
        }, '数据恢复失败');
    }

    function importConfig() {
        return importFile(CONFIG_FILE_LIMIT, '选择配置文件', function (value) {
            return { settings: checkedSettings(value, '配置文件') };
        }, function () {
            log('success', '📥 配置已导入');
            alert('✅ 配置导入成功！\n\n部分设置需要重启应用后生效。');
        }, '配置导入失败');
    }

    // ---- Cache and data ----

    // What the page itself caches is the smart cache of the advanced
    // features (cacheManager); the web view's HTTP cache belongs to the host.
    function smartCacheSize() {
        const cache = window.cacheManager;
        return cache && cache.cache instanceof Map ? cache.cache.size : null;
    }

    function showCacheSize() {
        const size = smartCacheSize();
        setTextIfExists('cache-size', size === null ? '—' : '智能缓存 ' + size + ' 条');
    }

    async function clearHttpCache() {
        const bridge = host();
        if (!bridge) return '未清除：网页的HTTP缓存（只能在客户端中清除）';
        try {
            await bridge.invoke(HOST_COMMANDS.clearHttpCache, {});
            return '已清除：网页的HTTP缓存';
        } catch (error) {
            return '未清除：网页的HTTP缓存（' + errorText(error) + '）';
        }
    }

    const clearCache = oneAtATime(async function () {
        if (!confirm('确定要清除缓存吗？')) return;
        const lines = [];
        const size = smartCacheSize();
        if (size !== null) {
            window.cacheManager.clear();
            lines.push('已清除：智能缓存（' + size + ' 条）');
        }
        lines.push(await clearHttpCache());
        showCacheSize();
        log('warn', '🧹 缓存已清除');
        alert('✅ 缓存清除成功\n\n' + lines.join('\n'));
    });

    function clearAllData() {
        if (!confirm('⚠️ 警告！\n\n确定要清除所有数据吗？\n\n此操作不可撤销！')) return;
        localStorage.clear();
        log('error', '⚠️ 所有数据已清除');
        alert('✅ 所有数据已清除，应用将重启');
        location.reload();
    }

    // ---- System ----

    // The updates tab's check (updates-manager.js loads after this script, so
    // it is looked up at click time). This pane reports but leaves the tab's
    // status and check time alone.
    const checkUpdate = oneAtATime(async function () {
        log('info', '🔄 正在检查更新...');
        let result;
        try {
            const updates = window.UpdateCheck;
            if (!updates || typeof updates.check !== 'function') throw new Error('更新检查未加载');
            result = await updates.check();
        } catch (error) {
            log('error', '❌ 检查更新失败: ' + errorText(error));
            alert('❌ 检查更新失败: ' + errorText(error));
            return;
        }
        if (!result.newer) {
            log('success', '✅ 当前已是最新版本 v' + result.installed);
            alert('✅ 当前已是最新版本');
            return;
        }
        const latest = 'v' + result.latest.version;
        log('success', '✅ 发现新版本 ' + latest);
        const page = result.latest.downloadUrl;
        if (!page) {
            alert('发现新版本 ' + latest);
            return;
        }
        if (confirm('发现新版本 ' + latest + '\n\n是否打开下载页面？')) window.open(page, '_blank');
    });

    function restartApp() {
        if (!confirm('确定要重启应用吗？')) return;
        log('info', '♻️ 应用正在重启...');
        setTimeout(function () { location.reload(); }, 500);
    }

    // ---- Pane ----

    function showSection(name) {
        const pane = document.getElementById('settings-tab');
        if (!pane) return;
        pane.querySelectorAll('.settings-tab-btn').forEach(function (button) {
            button.classList.toggle('active', button.dataset.tab === name);
        });
        pane.querySelectorAll('.settings-section').forEach(function (section) {
            section.classList.toggle('active', section.id === name + '-settings');
        });
    }

    function bindPane() {
        const pane = document.getElementById('settings-tab');
        if (!pane) return;
        pane.querySelectorAll('.settings-tab-btn').forEach(function (button) {
            button.addEventListener('click', function () { showSection(button.dataset.tab); });
        });
        SLIDER_LABELS.forEach(function (slider) {
            const input = control(slider[0]);
            if (input) input.addEventListener('input', function () { setTextIfExists(slider[1], input.value); });
        });
        setValueIfExists('api-url', serviceAddress());
        views.loadWhenShown('settings-tab', function () {
            showCacheSize();
            loadApiKey();
        });
    }

    document.addEventListener('DOMContentLoaded', function () {
        bindPane();
        if (sessionForgotten) log('INFO', '未开启记住登录，上次的登录会话已清除');
        setTimeout(loadSettings, 500);
    });

    window.defaultSettings = defaults();
    window.loadSettings = loadSettings;
    window.applySettingsToUI = applySettingsToUI;
    window.setValueIfExists = setValueIfExists;
    window.setCheckedIfExists = setCheckedIfExists;
    window.setTextIfExists = setTextIfExists;
    window.collectAllSettings = collectAllSettings;
    window.saveAllSettings = saveAllSettings;
    window.saveWalletInfo = saveWalletInfo;
    window.changePassword = changePassword;
    window.setup2FA = setup2FA;
    window.showApiKey = showApiKey;
    window.regenerateApiKey = regenerateApiKey;
    window.copyApiKey = copyApiKey;
    window.clearAllSessions = clearAllSessions;
    window.backupData = backupData;
    window.restoreData = restoreData;
    window.exportConfig = exportConfig;
    window.importConfig = importConfig;
    window.clearCache = clearCache;
    window.clearAllData = clearAllData;
    window.checkUpdate = checkUpdate;
    window.restartApp = restartApp;
    window.resetSettings = resetSettings;
})();
