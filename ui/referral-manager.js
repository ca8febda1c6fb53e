// Referral tab: invite code and link, referred users and referral rewards of
// the signed-in account.
//
// Everything shown comes from the service. When a load fails the view keeps
// what it showed last and says so in its status line; before the first load
// it shows its empty state.
(function () {
    'use strict';

    const DEFAULT_REFERRAL_SITE = 'http://localhost:8790';
    const PLACEHOLDER_CODE = 'XXXXX';
    const SHOWN_USERS = 20;
    const FIRST_LOAD_DELAY_MS = 3500;
    const views = window.ZEQ.view;
    const { errorText, byId, asText, setText, cell } = views;

    let referralData = null;
    let referralUsers = [];

    // The referral site is a host of its own, set when the client is built.
    function referralLink(code) {
        const site = (window.ZEQ_CONFIG && window.ZEQ_CONFIG.referralSiteUrl) || DEFAULT_REFERRAL_SITE;
        return String(site).replace(/\/+$/, '') + '/register?ref=' + encodeURIComponent(code);
    }

    // The account's code, or null when the service sent none: a link with
    // "ref=undefined" would sign people up under nobody.
    function currentCode() {
        if (!referralData) {
            return null;
        }
        const code = referralData.code;
        if ((typeof code === 'string' && code !== '') || typeof code === 'number') {
            return String(code);
        }
        return null;
    }

    function updateReferralUI() {
        if (!referralData) {
            return;
        }
        setText('referral-count', asText(referralData.totalReferrals));
        setText('referral-earnings', asText(referralData.totalEarnings));
        setText('referral-active', asText(referralData.activeReferrals));
        const code = currentCode();
        setText('referral-code', code === null ? '-' : code);
        setText('referral-link', code === null ? '-' : referralLink(code));
    }

    function formatDay(text) {
        const date = views.validDate(text);
        return date ? views.dayText(date) : '-';
    }

    function messageRow(text) {
        return views.messageRow(text, 'referral-empty-row', 4);
    }

    function userRow(user) {
        const item = user && typeof user === 'object' ? user : {};
        const tr = document.createElement('tr');
        tr.appendChild(cell(asText(item.username), 'referral-username'));
        tr.appendChild(cell(formatDay(item.registeredAt)));

        const statusCell = document.createElement('td');
        const status = document.createElement('span');
        const active = item.status === 'active';
        status.className = 'referral-status ' + (active ? 'referral-status-active' : 'referral-status-inactive');
        status.textContent = active ? '✅ 活跃' : '⭕ 未活跃';
        statusCell.appendChild(status);
        tr.appendChild(statusCell);

        const earned = asText(item.contributedEarnings);
        tr.appendChild(cell(earned === '-' ? '-' : '+' + earned + ' ZEQ', 'referral-contribution'));
        return tr;
    }

    function renderReferralUsers() {
        const body = byId('referral-user-list');
        if (!body) {
            return;
        }
        if (referralUsers.length === 0) {
            body.replaceChildren(messageRow('暂无推荐用户'));
            return;
        }
        const fragment = document.createDocumentFragment();
        referralUsers.slice(0, SHOWN_USERS).forEach(function (user) {
            fragment.appendChild(userRow(user));
        });
        body.replaceChildren(fragment);
    }

    // Resolves to null when the users were loaded, else to what went wrong.
    async function loadReferralUsers() {
        try {
            referralUsers = await views.readData('/referral/users', Array.isArray, '服务未返回推荐用户');
            renderReferralUsers();
            return null;
        } catch (error) {
            console.warn('加载推荐用户失败:', error);
            return '加载推荐用户失败: ' + errorText(error);
        }
    }

    async function loadReferral() {
        let problem = null;
        try {
            referralData = await views.readData('/referral/info', views.isRecord, '服务未返回推荐信息');
            updateReferralUI();
            problem = await loadReferralUsers();
        } catch (error) {
            console.warn('加载推荐信息失败:', error);
            problem = '加载推荐信息失败: ' + errorText(error);
        }
        views.showStatus('referral-load-status', problem);
        return problem === null;
    }

    // Loads the referral object, then the users; a load asked for while one
    // is under way shares it.
    const loadReferralInfo = views.oneAtATime(loadReferral);

    const copyText = views.copyText;

    async function copyReferralCode() {
        const code = currentCode();
        if (code !== null) {
            await copyText(code, '✅ 推荐码已复制到剪贴板', '📋 推荐码已复制');
        }
    }

    async function copyReferralLink() {
        const code = currentCode();
        if (code !== null) {
            await copyText(referralLink(code), '✅ 推荐链接已复制到剪贴板', '📋 推荐链接已复制');
        }
    }

    document.addEventListener('DOMContentLoaded', function () {
        // The markup holds the default site; the build may name another.
        if (!referralData) {
            setText('referral-link', referralLink(PLACEHOLDER_CODE));
        }
        views.loadWhenShown('referral-tab', loadReferralInfo);
        setTimeout(function () {
            if (views.signedIn()) {
                loadReferralInfo();
            }
        }, FIRST_LOAD_DELAY_MS);
    });

    Object.assign(window, {
        loadReferralInfo: loadReferralInfo,
        updateReferralUI: updateReferralUI,
        loadReferralUsers: loadReferralUsers,
        renderReferralUsers: renderReferralUsers,
        copyReferralCode: copyReferralCode,
        copyReferralLink: copyReferralLink
    });
    // Read by the backup.
    Object.defineProperty(window, 'referralData', { get: function () { return referralData; }, configurable: true });
    Object.defineProperty(window, 'referralUsers', { get: function () { return referralUsers; }, configurable: true });
}());
