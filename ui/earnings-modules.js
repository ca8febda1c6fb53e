// Earnings calculations, trends, history table and charts.
//
// Days are UTC days throughout: the service dates its records in UTC, and a
// record belongs to a day when its created_at text begins with that day's
// YYYY-MM-DD key, so every figure that names a day uses the same key.
(function () {
    'use strict';

    const views = window.ZEQ.view;
    const DAY_MS = 86400000;

    // The kinds of earning in the breakdown's order, with the breakdown's
    // label and colour and the history table's own label.
    const KINDS = [
        { key: 'task_completion', label: '任务完成', color: '#667eea', historyLabel: '任务完成' },
        { key: 'task_reward', label: '任务奖励', color: '#10b981', historyLabel: '任务奖励' },
        { key: 'referral_level1', label: '一级推荐', color: '#3b82f6', historyLabel: '一级推荐' },
        { key: 'referral_level2', label: '二级推荐', color: '#8b5cf6', historyLabel: '二级推荐' },
        { key: 'mining', label: '挖矿奖励', color: '#f59e0b', historyLabel: '挖矿' },
        { key: 'bonus', label: '额外奖励', color: '#ec4899', historyLabel: '奖金' }
    ];

    const HISTORY_LIMIT = 50;

    function isNumber(value) {
        return typeof value === 'number' && Number.isFinite(value);
    }

    // A record whose amount is missing or not a number counts as nothing
    // rather than stopping the sums.
    function amountOf(record) {
        return record && isNumber(record.amount) ? record.amount : 0;
    }

    function recordsOf(earningsData) {
        const list = earningsData && Array.isArray(earningsData.earnings) ? earningsData.earnings : [];
        return list.filter(function (record) { return record !== null && typeof record === 'object'; });
    }

    function createdAt(record) {
        return typeof record.created_at === 'string' ? record.created_at : null;
    }

    function dayKey(ms) {
        return new Date(ms).toISOString().slice(0, 10);
    }

    function sumWhere(earningsData, keep) {
        return recordsOf(earningsData).reduce(function (sum, record) {
            const when = createdAt(record);
            return when !== null && keep(when) ? sum + amountOf(record) : sum;
        }, 0);
    }

    function sumOfDay(earningsData, key) {
        return sumWhere(earningsData, function (when) { return when.startsWith(key); });
    }

    class EarningsDataFetcher {
        constructor(apiClient, nodeId) {
            this.apiClient = apiClient;
            this.nodeId = nodeId;
            this.cache = null;
            this.lastFetch = 0;
        }

        async fetchEarnings(forceRefresh = false) {
            if (!forceRefresh && this.cache && Date.now() - this.lastFetch < 5000) {
                return this.cache;
            }
            try {
                const response = await this.apiClient('/users/earnings');
                if (response && response.success) {
                    this.cache = response.data || response;
                    this.lastFetch = Date.now();
                    return this.cache;
                }
            } catch (error) {
                console.error('获取收益失败:', error);
            }
            return null;
        }

        async fetchNodeEarnings() {
            try {
                const response = await this.apiClient('/compute/nodes/' + encodeURIComponent(this.nodeId));
                if (response && response.success) {
                    return (response.data && response.data.earnings) || null;
                }
            } catch (error) {
                console.error('获取节点收益失败:', error);
            }
            return null;
        }
    }

    class EarningsCalculator {
        static calculateTotal(earningsData) {
            if (!earningsData) return 0;
            if (isNumber(earningsData.total) && earningsData.total !== 0) return earningsData.total;
            if (isNumber(earningsData.totalEarnings)) return earningsData.totalEarnings;
            return 0;
        }

        static calculateToday(earningsData) {
            if (!earningsData) return 0;
            return sumOfDay(earningsData, dayKey(Date.now()));
        }

        static calculateYesterday(earningsData) {
            if (!earningsData) return 0;
            return sumOfDay(earningsData, dayKey(Date.now() - DAY_MS));
        }

        // A rolling seven days, not a calendar week.
        static calculateThisWeek(earningsData) {
            if (!earningsData) return 0;
            const since = Date.now() - 7 * DAY_MS;
            return sumWhere(earningsData, function (when) { return Date.parse(when) >= since; });
        }

        static calculateThisMonth(earningsData) {
            if (!earningsData) return 0;
            const month = new Date().toISOString().slice(0, 7);
            return sumWhere(earningsData, function (when) { return when.startsWith(month); });
        }

        // Today's sum is of the current UTC day, so it is scaled by how much
        // of that same day has passed; the local day would inflate it a
        // hundredfold shortly after local midnight east of UTC.
        static estimateTodayEarnings(earningsData) {
            if (!earningsData) return 0;
            const today = EarningsCalculator.calculateToday(earningsData);
            const now = Date.now();
            const fraction = (now - Date.parse(dayKey(now) + 'T00:00:00Z')) / DAY_MS;
            return fraction > 0 && fraction < 1 ? today / fraction : today;
        }
    }

    class EarningsTrendAnalyzer {
        static generateDailyTrend(earningsData, days = 30) {
            const now = Date.now();
            const trend = [];
            for (let i = days - 1; i >= 0; i -= 1) {
                const moment = new Date(now - i * DAY_MS);
                const key = dayKey(moment.getTime());
                trend.push({
                    date: key,
                    dateLabel: (moment.getUTCMonth() + 1) + '/' + moment.getUTCDate(),
                    amount: sumOfDay(earningsData, key)
                });
            }
            return trend;
        }

        static calculateGrowthRate(earningsData) {
            const today = EarningsCalculator.calculateToday(earningsData);
            const yesterday = EarningsCalculator.calculateYesterday(earningsData);
            if (yesterday === 0) return 0;
            return ((today - yesterday) / yesterday * 100).toFixed(1);
        }
    }

    class EarningsTypeClassifier {
        static classify(earnings) {
            const result = {};
            KINDS.forEach(function (kind) {
                result[kind.key] = { label: kind.label, amount: 0, count: 0, color: kind.color };
            });
            (Array.isArray(earnings) ? earnings : []).forEach(function (record) {
                if (record === null || typeof record !== 'object') return;
                const kind = record.earnings_type || record.type || 'task_completion';
                if (typeof kind === 'string' && Object.prototype.hasOwnProperty.call(result, kind)) {
                    result[kind].amount += amountOf(record);
                    result[kind].count += 1;
                }
            });
            return result;
        }
    }

    const element = views.element;

    const MEDALS = ['🥇', '🥈', '🥉'];

    class EarningsRanking {
        static async fetchRanking(apiClient) {
            try {
                const response = await apiClient('/users/earnings/ranking');
                if (response && response.success) {
                    return Array.isArray(response.data) ? response.data : [];
                }
            } catch (error) {
                console.error('排行榜暂不可用', error);
            }
            return [];
        }

        // Rows are elements: user names come from the service and are never
        // read as markup.
        static renderRanking(rankings, currentUserId) {
            const list = element('div', 'earnings-ranking');
            (Array.isArray(rankings) ? rankings : []).forEach(function (entry, index) {
                if (entry === null || typeof entry !== 'object') return;
                const mine = currentUserId !== undefined && currentUserId !== null && entry.user_id === currentUserId;
                const row = element('div', 'earnings-rank-row' + (mine ? ' earnings-rank-row-me' : ''));
                row.appendChild(element('span', 'earnings-rank-position', index < 3 ? MEDALS[index] : (index + 1) + '.'));
                const name = entry.username === undefined || entry.username === null ? '-' : String(entry.username);
                row.appendChild(element('span', 'earnings-rank-name', mine ? name + ' (我)' : name));
                const amount = isNumber(entry.total_earnings) ? entry.total_earnings.toFixed(4) + ' ZEQ' : '-';
                row.appendChild(element('span', 'earnings-rank-amount', amount));
                list.appendChild(row);
            });
            return list;
        }
    }

    function localDateTime(text) {
        const ms = typeof text === 'string' ? Date.parse(text) : NaN;
        return Number.isFinite(ms) ? views.localDateTime(ms) : '-';
    }

    class EarningsHistory {
        static getTypeLabel(type) {
            if (type === undefined || type === null || type === '') return '其他';
            const kind = KINDS.find(function (k) { return k.key === type; });
            return kind ? kind.historyLabel : String(type);
        }

        // The cells of one record as text (null for an amount that is not a
        // number); the export writes the same columns, with the task id whole.
        static cells(record) {
            return {
                time: localDateTime(record.created_at),
                kind: EarningsHistory.getTypeLabel(record.earnings_type),
                amount: isNumber(record.amount) ? record.amount.toFixed(4) : null,
                taskId: views.textOrDash(record.task_id),
                description: views.textOrDash(record.description)
            };
        }

        static renderHistory(earnings, containerId) {
            const container = document.getElementById(containerId);
            if (!container) return;
            const records = (Array.isArray(earnings) ? earnings : []).filter(function (record) {
                return record !== null && typeof record === 'object';
            });
            if (records.length === 0) {
                container.replaceChildren(element('div', 'earnings-empty', '暂无收益记录'));
                return;
            }
            const table = element('table', 'earnings-history-table');
            const head = element('thead');
            const headRow = element('tr');
            ['时间', '类型', '金额', '任务ID', '描述'].forEach(function (title) {
                headRow.appendChild(element('th', null, title));
            });
            head.appendChild(headRow);
            table.appendChild(head);
            const body = element('tbody');
            records.slice(0, HISTORY_LIMIT).forEach(function (record) {
                const cells = EarningsHistory.cells(record);
                const row = element('tr');
                row.appendChild(element('td', 'earnings-history-time', cells.time));
                const kindCell = element('td');
                kindCell.appendChild(element('span', 'earnings-kind-badge', cells.kind));
                row.appendChild(kindCell);
                row.appendChild(element('td', 'earnings-history-amount',
                    cells.amount === null ? '-' : '+' + cells.amount + ' ZEQ'));
                row.appendChild(element('td', 'earnings-history-task',
                    cells.taskId === '-' ? '-' : cells.taskId.slice(0, 12) + '...'));
                row.appendChild(element('td', 'earnings-history-description', cells.description));
                body.appendChild(row);
            });
            table.appendChild(body);
            container.replaceChildren(table);
        }
    }

    function canvasContext(canvasId, defaultWidth, defaultHeight) {
        const canvas = document.getElementById(canvasId);
        if (!canvas || typeof canvas.getContext !== 'function') return null;
        const ctx = canvas.getContext('2d');
        if (!ctx) return null;
        return { ctx: ctx, width: canvas.width || defaultWidth, height: canvas.height || defaultHeight };
    }

    class EarningsChartRenderer {
        static renderTrendChart(canvasId, trendData) {
            const surface = canvasContext(canvasId, 800, 300);
            if (!surface) return;
            const ctx = surface.ctx;
            const width = surface.width;
            const height = surface.height;
            ctx.clearRect(0, 0, width, height);
            const points = Array.isArray(trendData) ? trendData : [];
            if (points.length === 0) return;

            const inset = 50;
            const plotWidth = width - 2 * inset;
            const plotHeight = height - 2 * inset;
            const amounts = points.map(function (p) { return p && isNumber(p.amount) ? p.amount : 0; });
            const scale = Math.max(1, Math.max.apply(null, amounts));
            const n = points.length;
            const xs = points.map(function (_, i) {
                return n > 1 ? inset + i * plotWidth / (n - 1) : inset;
            });
            const ys = amounts.map(function (amount) {
                return height - inset - amount / scale * plotHeight;
            });

            ctx.strokeStyle = '#f3f4f6';
            ctx.lineWidth = 1;
            for (let i = 0; i < 6; i += 1) {
                const y = inset + i * plotHeight / 5;
                ctx.beginPath();
                ctx.moveTo(inset, y);
                ctx.lineTo(width - inset, y);
                ctx.stroke();
            }

            const gradient = ctx.createLinearGradient(0, inset, 0, height - inset);
            gradient.addColorStop(0, '#10b98160');
            gradient.addColorStop(1, '#10b98100');
            ctx.fillStyle = gradient;
            ctx.beginPath();
            ctx.moveTo(inset, height - inset);
            xs.forEach(function (x, i) { ctx.lineTo(x, ys[i]); });
            ctx.lineTo(width - inset, height - inset);
            ctx.closePath();
            ctx.fill();

            ctx.strokeStyle = '#10b981';
            ctx.lineWidth = 3;
            ctx.lineCap = 'round';
            ctx.lineJoin = 'round';
            ctx.beginPath();
            xs.forEach(function (x, i) {
                if (i === 0) ctx.moveTo(x, ys[i]); else ctx.lineTo(x, ys[i]);
            });
            ctx.stroke();

            xs.forEach(function (x, i) {
                ctx.beginPath();
                ctx.arc(x, ys[i], 5, 0, Math.PI * 2);
                ctx.fillStyle = '#10b981';
                ctx.fill();
                ctx.strokeStyle = '#ffffff';
                ctx.lineWidth = 2;
                ctx.stroke();
            });

            const every = Math.ceil(n / 7);
            ctx.fillStyle = '#6b7280';
            ctx.font = '11px sans-serif';
            ctx.textAlign = 'center';
            points.forEach(function (point, i) {
                if (i % every === 0 && point) {
                    ctx.fillText(views.textOrDash(point.dateLabel), xs[i], height - inset + 20);
                }
            });
        }

        static renderTypeDistribution(canvasId, typeData) {
            const surface = canvasContext(canvasId, 400, 400);
            if (!surface) return;
            const ctx = surface.ctx;
            const width = surface.width;
            const height = surface.height;
            ctx.clearRect(0, 0, width, height);
            const slices = KINDS.map(function (kind) { return typeData && typeData[kind.key]; })
                .filter(function (entry) { return entry && isNumber(entry.amount) && entry.amount > 0; });
            if (slices.length === 0) return;

            const total = slices.reduce(function (sum, entry) { return sum + entry.amount; }, 0);
            const cx = width / 2;
            const cy = height / 2;
            const radius = Math.min(width, height) / 2 - 40;
            let start = -Math.PI / 2;
            slices.forEach(function (entry) {
                const angle = entry.amount / total * Math.PI * 2;
                ctx.beginPath();
                ctx.moveTo(cx, cy);
                ctx.arc(cx, cy, radius, start, start + angle);
                ctx.closePath();
                ctx.fillStyle = entry.color;
                ctx.fill();
                start += angle;
            });

            ctx.beginPath();
            ctx.arc(cx, cy, radius * 0.6, 0, Math.PI * 2);
            ctx.fillStyle = '#ffffff';
            ctx.fill();
            ctx.textAlign = 'center';
            ctx.fillStyle = '#1f2937';
            ctx.font = 'bold 24px sans-serif';
            ctx.fillText(total.toFixed(2), cx, cy - 10);
            ctx.font = '14px sans-serif';
            ctx.fillText('ZEQ', cx, cy + 15);
        }
    }

    window.EarningsModules = {
        EarningsDataFetcher: EarningsDataFetcher,
        EarningsCalculator: EarningsCalculator,
        EarningsTrendAnalyzer: EarningsTrendAnalyzer,
        EarningsTypeClassifier: EarningsTypeClassifier,
        EarningsRanking: EarningsRanking,
        EarningsHistory: EarningsHistory,
        EarningsChartRenderer: EarningsChartRenderer
    };
})();
