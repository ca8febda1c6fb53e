// The saved settings: the one place that reads and writes them under
// localStorage's "appSettings" key, as the JSON object of every setting the
// form writes (settings-manager.js). What the saved settings drive (heartbeat,
// task pull, queue limit, desktop notifications, log level, session restore,
// the task limits) is read here too, so every script reads a value by the
// same rules.
window.ZEQ = window.ZEQ || {};
window.ZEQ.settings = (function (ZEQ) {
    'use strict';

    function isRecord(value) {
        return ZEQ.view.isRecord(value);
    }

    const STORAGE_KEY = 'appSettings';

    // The address every request goes to. It is fixed when the client is
    // built, so the form only shows it: a stored or imported apiUrl never
    // sends the session token anywhere else.
    function serviceAddress() {
        return ZEQ.api.serviceAddress(ZEQ.api.DEFAULT_SERVICE_URL);
    }

    // One row per setting, in the order the configuration file lists them:
    // key, control id, kind, default, and the choices of a select or the
    // range an integer is held to where the client acts on it.
    const FIELDS = [
        ['language', 'language', 'select', 'zh-CN', ['zh-CN', 'en-US', 'ja-JP']],
        ['timezone', 'timezone', 'select', 'Asia/Shanghai', ['Asia/Shanghai', 'America/New_York', 'Europe/London']],
        ['themeMode', 'theme-mode', 'select', 'auto', ['auto', 'light', 'dark']],
        ['themeColor', 'theme-color', 'select', 'purple', ['purple', 'blue', 'green', 'orange']],
        ['autoStart', 'auto-start', 'check', true],
        ['minimizeStart', 'minimize-start', 'check', true],
        ['rememberLogin', 'remember-login', 'check', true],
        ['notifyTask', 'notify-task', 'check', true],
        ['notifyEarning', 'notify-earning', 'check', true],
        ['notifyError', 'notify-error', 'check', false],
        ['notifySound', 'notify-sound', 'check', true],

        ['cpuLimit', 'cpu-limit', 'int', 80, [20, 100]],
        ['cpuCores', 'cpu-cores', 'select', 'auto', ['auto', '1', '2', '4', '8']],
        ['memoryLimit', 'memory-limit', 'int', 4, [1, 16]],
        ['autoReleaseMemory', 'auto-release-memory', 'check', true],
        ['enableGPU', 'enable-gpu', 'check', false],
        ['gpuMemory', 'gpu-memory', 'int', 2, [1, 8]],
        ['maxConcurrent', 'max-concurrent', 'int', 3, [1, 10]],
        ['taskInterval', 'task-interval', 'int', 30, [10, 300]],
        ['taskPriority', 'task-priority', 'select', 'balanced', ['high', 'fast', 'balanced']],
        ['autoPull', 'auto-pull', 'check', true],

        ['autoWithdraw', 'auto-withdraw', 'check', false],
        ['withdrawThreshold', 'withdraw-threshold', 'int', 100, [10, Infinity]],
        ['withdrawMethod', 'withdraw-method', 'select', 'alipay', ['alipay', 'wechat', 'bank', 'usdt']],
        ['statsPeriod', 'stats-period', 'select', 'daily', ['daily', 'weekly', 'monthly']],
        ['exportEarnings', 'export-earnings', 'check', true],
        ['walletAddress', 'wallet-address', 'text', ''],
        ['accountName', 'account-name', 'text', ''],

        ['nodeName', 'node-name', 'text', ''],
        ['nodeDesc', 'node-desc', 'text', ''],
        ['nodeTags', 'node-tags', 'text', ''],
        ['heartbeatInterval', 'heartbeat-interval', 'int', 30, [10, 300]],
        ['heartbeatTimeout', 'heartbeat-timeout', 'int', 10, [5, 60]],
        ['autoHeartbeat', 'auto-heartbeat', 'check', true],
        ['apiUrl', 'api-url', 'text', null],
        ['reconnectStrategy', 'reconnect-strategy', 'select', 'auto', ['auto', 'manual', 'smart']],
        ['maxRetry', 'max-retry', 'int', 5, [1, 20]],

        ['enable2FA', 'enable-2fa', 'check', false],
        ['twoFAMethod', '2fa-method', 'select', 'app', ['app', 'sms', 'email']],
        ['sessionTimeout', 'session-timeout', 'select', '240', ['30', '60', '240', '1440', 'never']],

        ['logLevel', 'log-level', 'select', 'info', ['error', 'warn', 'info', 'debug']],
        ['logRetention', 'log-retention', 'int', 7, [1, 90]],
        ['autoCleanLogs', 'auto-clean-logs', 'check', true]
    ].map(function (row) {
        return { key: row[0], id: row[1], kind: row[2], fallback: row[3], choices: row[2] === 'select' ? row[4] : null, range: row[2] === 'int' ? row[4] : null };
    });

    const FIELD_BY_KEY = {};
    FIELDS.forEach(function (field) { FIELD_BY_KEY[field.key] = field; });

    // The address's default is the build's, looked up when asked for: the
    // configuration may be set after this file has run.
    function defaults() {
        const settings = {};
        FIELDS.forEach(function (field) { settings[field.key] = field.fallback; });
        settings.apiUrl = serviceAddress();
        return settings;
    }

    const TEXT_SETTING_LIMIT = 2000;

    // Whether a value is one this client writes for the field: read before
    // the stored object is trusted by the form, the settings' effects and
    // imported files alike.
    function validSettingValue(field, value) {
        if (field.kind === 'check') return typeof value === 'boolean';
        if (field.kind === 'int') return value === null || Number.isSafeInteger(value);
        if (field.kind === 'select') return field.choices.indexOf(value) >= 0;
        return typeof value === 'string' && value.length <= TEXT_SETTING_LIMIT;
    }

    // The stored object, or null when nothing is stored or it cannot be read.
    function readStored() {
        const text = localStorage.getItem(STORAGE_KEY);
        if (text === null) return null;
        try {
            const value = JSON.parse(text);
            return isRecord(value) ? value : null;
        } catch (e) {
            return null;
        }
    }

    // ---- What the saved settings drive ----
    //
    // Only what was saved drives the client: with nothing stored it behaves
    // as it is built (every log level kept, no autostart entry, a window that
    // is not minimised), which is not the same as the defaults the form shows.

    // The saved value of `key` when it is of the right kind, else undefined;
    // an integer is held to the range of its field.
    function savedValue(key) {
        const stored = readStored();
        if (!stored || !Object.prototype.hasOwnProperty.call(stored, key)) return undefined;
        const field = FIELD_BY_KEY[key];
        const value = stored[key];
        if (field.kind === 'int') {
            if (!Number.isInteger(value)) return undefined;
            return Math.min(field.range[1], Math.max(field.range[0], value));
        }
        return validSettingValue(field, value) ? value : undefined;
    }

    function savedOr(key, builtIn) {
        const value = savedValue(key);
        return value === undefined ? builtIn : value;
    }

    // Levels ranked as the log-level select orders them; the page logs them
    // in either letter case, and SUCCESS counts as INFO. A level the list
    // does not know is kept as INFO is.
    const LEVEL_RANK = { error: 0, warn: 1, info: 2, success: 2, debug: 3 };

    function levelRank(level) {
        const rank = typeof level === 'string' ? LEVEL_RANK[level.toLowerCase()] : undefined;
        return rank === undefined ? LEVEL_RANK.info : rank;
    }

    const NOTIFY_KEYS = { task: 'notifyTask', earning: 'notifyEarning', error: 'notifyError' };

    const clientSettings = {
        // Whether and how often the heartbeat runs, and how long one may take
        // (null: the caller's own time-out).
        heartbeat: function () {
            const timeout = savedValue('heartbeatTimeout');
            return {
                enabled: savedOr('autoHeartbeat', true),
                periodMs: savedOr('heartbeatInterval', 30) * 1000,
                timeoutMs: timeout === undefined ? null : timeout * 1000
            };
        },
        taskPull: function () {
            return { enabled: savedOr('autoPull', true), periodMs: savedOr('taskInterval', 30) * 1000 };
        },
        queueLimit: function () {
            return savedOr('maxConcurrent', 3);
        },
        // kind: "task", "earning" or "error".
        notifies: function (kind) {
            return savedOr(NOTIFY_KEYS[kind], true);
        },
        // Whether the activity log keeps an entry of this level.
        records: function (level) {
            const chosen = savedValue('logLevel');
            return chosen === undefined || levelRank(level) <= LEVEL_RANK[chosen];
        },
        remembersLogin: function () {
            return savedOr('rememberLogin', true);
        }
    };

    function write(settings) {
        localStorage.setItem(STORAGE_KEY, JSON.stringify(settings));
    }

    function hasField(key) {
        return Object.prototype.hasOwnProperty.call(FIELD_BY_KEY, key);
    }

    return {
        KEY: STORAGE_KEY,
        FIELDS: FIELDS,
        hasField: hasField,
        field: function (key) { return hasField(key) ? FIELD_BY_KEY[key] : null; },
        serviceAddress: serviceAddress,
        defaults: defaults,
        validValue: validSettingValue,
        readStored: readStored,
        write: write,
        savedValue: savedValue,
        savedOr: savedOr,
        client: clientSettings
    };
})(window.ZEQ);
