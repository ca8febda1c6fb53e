// Wallet tab: balance, address and transactions of the signed-in account,
// with transfer and withdrawal requests to the service.
//
// Everything shown comes from the service. When a load fails the view keeps
// what it showed last and says so in its status line; before the first load
// it shows its empty state.
(function () {
    'use strict';

    const TYPES = {
        earnings: { name: '任务收益', tone: 'earnings' },
        transfer: { name: '转账', tone: 'transfer' },
        receive: { name: '收款', tone: 'receive' },
        withdraw: { name: '提现', tone: 'withdraw' },
        fee: { name: '手续费', tone: 'withdraw' }
    };
    const TYPE_COLORS = {
        earnings: '#10b981',
        transfer: '#f59e0b',
        receive: '#3b82f6',
        withdraw: '#ef4444',
        fee: '#ef4444'
    };
    const OTHER_TYPE_COLOR = '#6b7280';
    // Money leaves the wallet with these; every other type adds to it.
    // The service books each withdrawal's charge as a `fee` row of its own.
    const OUTGOING_TYPES = ['transfer', 'withdraw', 'fee'];
    const SHOWN_ROWS = 20;
    const FIRST_LOAD_DELAY_MS = 3000;
    const views = window.ZEQ.view;
    const money = window.ZEQ.wallet;
    const { errorText, byId, asText, validDate, cell } = views;

    let walletData = null;
    let transactions = [];
    let lastLoadError = null;

    function getTypeName(type) {
        return Object.prototype.hasOwnProperty.call(TYPES, type) ? TYPES[type].name : asText(type);
    }

    function getTypeColor(type) {
        return Object.prototype.hasOwnProperty.call(TYPE_COLORS, type) ? TYPE_COLORS[type] : OTHER_TYPE_COLOR;
    }

    function typeTone(type) {
        return Object.prototype.hasOwnProperty.call(TYPES, type) ? TYPES[type].tone : 'other';
    }

    // The sign follows the type, not the number: the service sends amounts
    // unsigned, and a stray sign on one must not turn a withdrawal into income.
    function formatAmount(amount, type) {
        const usable = typeof amount === 'number' || (typeof amount === 'string' && amount.trim() !== '');
        const value = usable ? Number(amount) : NaN;
        if (!Number.isFinite(value)) {
            return '-';
        }
        const sign = OUTGOING_TYPES.indexOf(type) >= 0 ? '-' : '+';
        return sign + Math.abs(value).toFixed(4);
    }

    function formatRowTime(time) {
        const date = validDate(time);
        return date ? views.shortDateTime(date) : '-';
    }

    function firstPresent(a, b) {
        return a !== undefined && a !== null ? a : b;
    }

    function toRow(record) {
        const item = record && typeof record === 'object' ? record : {};
        const type = item.type;
        return {
            id: firstPresent(item.id, item.txHash),
            type: type,
            typeName: getTypeName(type),
            color: getTypeColor(type),
            amount: formatAmount(item.amount, type),
            time: firstPresent(item.createdAt, item.timestamp),
            status: item.status,
            address: firstPresent(item.toAddress, item.fromAddress)
        };
    }

    function updateWalletUI() {
        if (!walletData) {
            return;
        }
        const fields = {
            'wallet-balance': walletData.balance,
            'wallet-total-earned': walletData.totalEarned,
            'wallet-withdrawn': walletData.totalWithdrawn,
            'wallet-computing-power': walletData.computingPower,
            'wallet-address-display': walletData.address
        };
        Object.keys(fields).forEach(function (id) {
            const element = byId(id);
            if (element) {
                element.textContent = asText(fields[id]);
            }
        });
    }

    function badge(text, className) {
        return views.element('span', className, text);
    }

    function messageRow(text) {
        return views.messageRow(text, 'wallet-empty-row', 6);
    }

    // Colours come from classes: the host's engine keeps what it works out
    // for every element with a style of its own.
    function transactionRow(row) {
        const tr = document.createElement('tr');
        tr.appendChild(cell(formatRowTime(row.time)));

        const typeCell = document.createElement('td');
        typeCell.appendChild(badge(row.typeName, 'wallet-type-badge wallet-type-' + typeTone(row.type)));
        tr.appendChild(typeCell);

        tr.appendChild(cell(asText(row.address), 'wallet-tx-address'));
        const incoming = row.amount.charAt(0) === '+';
        tr.appendChild(cell(row.amount + ' ZEQ', 'wallet-tx-amount ' + (incoming ? 'wallet-amount-in' : 'wallet-amount-out')));

        const statusCell = document.createElement('td');
        statusCell.appendChild(row.status === 'success'
            ? badge('✅ 成功', 'wallet-status wallet-status-success')
            : badge('⏳ 处理中', 'wallet-status wallet-status-pending'));
        tr.appendChild(statusCell);

        const actionCell = document.createElement('td');
        const view = document.createElement('button');
        view.type = 'button';
        view.className = 'wallet-tx-view';
        view.textContent = '查看';
        // The row itself, not its id: the service may send rows without one.
        view.addEventListener('click', function () {
            showTxDetail(row);
        });
        actionCell.appendChild(view);
        tr.appendChild(actionCell);
        return tr;
    }

    function renderWalletTransactions() {
        const body = byId('wallet-tx-list');
        if (!body) {
            return;
        }
        if (transactions.length === 0) {
            body.replaceChildren(messageRow('暂无交易记录'));
            return;
        }
        const select = byId('wallet-tx-filter');
        const filter = select ? select.value : 'all';
        const shown = filter === 'all' ? transactions : transactions.filter(function (row) {
            return row.type === filter;
        });
        if (shown.length === 0) {
            body.replaceChildren(messageRow('暂无符合条件的交易记录'));
            return;
        }
        const fragment = document.createDocumentFragment();
        shown.slice(0, SHOWN_ROWS).forEach(function (row) {
            fragment.appendChild(transactionRow(row));
        });
        body.replaceChildren(fragment);
    }

    // Resolves to null when the rows were loaded, else to what went wrong.
    async function loadWalletTransactions() {
        try {
            const rows = await views.readData('/zeq-transactions', Array.isArray, '服务未返回交易记录');
            transactions = rows.map(toRow);
            renderWalletTransactions();
            return null;
        } catch (error) {
            console.warn('加载交易记录失败:', error);
            return '加载交易记录失败: ' + errorText(error);
        }
    }

    async function loadWallet() {
        let problem = null;
        try {
            walletData = await views.readData('/blockchain/wallet/info', views.isRecord, '服务未返回钱包数据');
            updateWalletUI();
            problem = await loadWalletTransactions();
        } catch (error) {
            console.warn('加载钱包信息失败:', error);
            problem = '加载钱包信息失败: ' + errorText(error);
        }
        lastLoadError = problem;
        views.showStatus('wallet-load-status', problem);
        return problem === null;
    }

    // Loads the wallet, then its transactions. A load asked for while one is
    // under way shares it. Resolves to whether both loads succeeded.
    const loadWalletInfo = views.oneAtATime(loadWallet);

    async function copyWalletAddress() {
        if (!walletData || !walletData.address) {
            return;
        }
        await views.copyText(String(walletData.address), '✅ 钱包地址已复制到剪贴板', '📋 钱包地址已复制');
    }

    function showWalletQR() {
        alert('📱 二维码功能\n\n钱包地址二维码显示\n\n（功能开发中）');
    }

    function showReceive() {
        const address = walletData && walletData.address ? String(walletData.address) : '未连接钱包';
        alert('📥 收款地址\n\n' + address + '\n\n请将此地址分享给付款方');
    }

    // The wallet's own words for the shared money flow (ZEQ.wallet): any
    // positive amount, a blank one refused, and the wallet reloaded after an
    // accepted request or one whose answer was lost.
    const WALLET_AMOUNT = { blankStops: false, invalid: '❌ 请输入有效的金额' };

    function walletFlow(failedText, logged, alerted) {
        return {
            amountRule: WALLET_AMOUNT,
            body: function (asked, requestId) {
                return { requestId: requestId, amount: asked.amount, address: asked.address };
            },
            fallback: '服务未确认',
            failed: function (refusal) {
                return { log: ['error', failedText + refusal], alert: failedText + refusal };
            },
            done: { log: ['success', logged], alert: alerted },
            afterSuccess: loadWalletInfo,
            afterUnanswered: loadWalletInfo
        };
    }

    function showTransfer() {
        return money.transfer(Object.assign(walletFlow('❌ 转账失败: ', '✅ 转账成功', '✅ 转账成功！'), {
            sending: function (asked) {
                return ['info', '💸 正在转账 ' + asked.entered.trim() + ' ZEQ...'];
            }
        }));
    }

    function showWithdraw() {
        return money.withdraw(Object.assign(walletFlow('❌ 提现失败: ', '✅ 提现申请已提交', '✅ 提现申请已提交！\n\n预计1-3个工作日到账'), {
            confirm: function (asked) {
                return money.withdrawalQuestion(asked.entered.trim(), asked.address);
            },
            sending: function (asked) {
                return ['info', '💰 正在处理提现 ' + asked.entered.trim() + ' ZEQ...'];
            }
        }));
    }

    // Says "synced" only once the service's figures are in.
    async function syncWalletBalance() {
        ZEQ.log.add('info', '🔄 正在同步钱包余额...');
        if (await loadWalletInfo()) {
            ZEQ.log.add('success', '✅ 钱包余额已同步');
        } else {
            ZEQ.log.add('error', '❌ 钱包余额同步失败: ' + lastLoadError);
        }
    }

    function viewTxDetail(txId) {
        const row = transactions.find(function (candidate) {
            return candidate.id === txId;
        });
        if (row) {
            showTxDetail(row);
        }
    }

    function showTxDetail(row) {
        const date = validDate(row.time);
        alert([
            '',
            '交易详情',
            '━'.repeat(20),
            '',
            '交易ID: ' + asText(row.id),
            '类型: ' + row.typeName,
            '金额: ' + row.amount + ' ZEQ',
            '时间: ' + (date ? views.localDateTime(date.getTime()) : '-'),
            '对方地址: ' + asText(row.address),
            '状态: ' + (row.status === 'success' ? '成功' : '处理中')
        ].join('\n'));
    }

    document.addEventListener('DOMContentLoaded', function () {
        const select = byId('wallet-tx-filter');
        if (select) {
            select.addEventListener('change', renderWalletTransactions);
        }
        views.loadWhenShown('wallet-tab', loadWalletInfo);
        setTimeout(function () {
            if (views.signedIn()) {
                loadWalletInfo();
            }
        }, FIRST_LOAD_DELAY_MS);
    });

    Object.assign(window, {
        loadWalletInfo: loadWalletInfo,
        updateWalletUI: updateWalletUI,
        loadWalletTransactions: loadWalletTransactions,
        renderWalletTransactions: renderWalletTransactions,
        getTypeName: getTypeName,
        getTypeColor: getTypeColor,
        formatAmount: formatAmount,
        copyWalletAddress: copyWalletAddress,
        showWalletQR: showWalletQR,
        showTransfer: showTransfer,
        showReceive: showReceive,
        showWithdraw: showWithdraw,
        syncWalletBalance: syncWalletBalance,
        viewTxDetail: viewTxDetail
    });
    // Read by the backup and by anything that shows the wallet elsewhere.
    Object.defineProperty(window, 'walletData', { get: function () { return walletData; }, configurable: true });
    Object.defineProperty(window, 'transactions', { get: function () { return transactions; }, configurable: true });
}());
