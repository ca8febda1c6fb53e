// The assistant: fixed suggestion rules and a fixed table of diagnoses.
window.ZEQ = window.ZEQ || {};
window.ZEQ.assistant = (function (ZEQ) {
    'use strict';

    const DIAGNOSES = {
        high_cpu: {
            problem: 'CPU使用率过高',
            causes: ['并发任务过多', '后台程序占用', '任务类型不匹配'],
            solutions: ['降低并发数', '关闭其他程序', '调整任务优先级']
        },
        network_slow: {
            problem: '网络速度慢',
            causes: ['网络拥塞', '服务器负载高', '本地网络问题'],
            solutions: ['切换网络', '等待高峰期过去', '联系网络运营商']
        },
        task_failed: {
            problem: '任务执行失败',
            causes: ['任务数据损坏', '资源不足', '超时'],
            solutions: ['重试任务', '增加资源', '联系技术支持']
        }
    };

    const UNKNOWN_DIAGNOSIS = {
        problem: '未知问题',
        causes: ['需要进一步分析'],
        solutions: ['查看日志', '运行诊断', '联系客服']
    };

    function copyDiagnosis(diagnosis) {
        return {
            problem: diagnosis.problem,
            causes: diagnosis.causes.slice(),
            solutions: diagnosis.solutions.slice()
        };
    }

    class AIAssistant {
        // The rules are fixed; each one that matches adds its suggestion, in
        // this order. `action` names what a later view could do; nothing acts on it.
        async getSuggestions(context = {}) {
            const suggestions = [];
            if (context.type === 'task') {
                suggestions.push({
                    type: 'task',
                    title: '推荐高收益任务',
                    description: '图像处理任务平均收益较高，建议优先执行',
                    action: 'switch_to_image_processing'
                });
            }
            if (context.cpuUsage > 80) {
                suggestions.push({
                    type: 'optimization',
                    title: 'CPU使用率过高',
                    description: '建议降低并发任务数或启用节能模式',
                    action: 'reduce_concurrent_tasks'
                });
            }
            if (context.type === 'earnings') {
                suggestions.push({
                    type: 'earnings',
                    title: '收益优化建议',
                    description: '推荐好友可获得额外10%佣金',
                    action: 'open_referral_page'
                });
            }
            return suggestions;
        }

        // A copy, so a caller that edits the answer does not change the table.
        async diagnoseIssue(issue) {
            const known = Object.prototype.hasOwnProperty.call(DIAGNOSES, issue);
            return copyDiagnosis(known ? DIAGNOSES[issue] : UNKNOWN_DIAGNOSIS);
        }
    }

    return { AIAssistant: AIAssistant };
})(window.ZEQ);
