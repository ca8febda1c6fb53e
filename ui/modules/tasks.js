// Task templates: the built-in kinds of task and the ones a user adds, and
// tasks made from them.
window.ZEQ = window.ZEQ || {};
window.ZEQ.tasks = (function (ZEQ) {
    'use strict';

    const BUILT_IN_TEMPLATES = [
        { id: 'image_processing', name: '图像处理', type: 'image_processing', estimatedDuration: 180, estimatedRevenue: 0.5, requirements: { cpu: 4, memory: 2048 } },
        { id: 'data_analysis', name: '数据分析', type: 'data_analysis', estimatedDuration: 300, estimatedRevenue: 0.8, requirements: { cpu: 8, memory: 4096 } },
        { id: 'ai_inference', name: 'AI推理', type: 'ai_inference', estimatedDuration: 240, estimatedRevenue: 1.2, requirements: { cpu: 8, memory: 8192, gpu: true } }
    ];

    class TaskTemplateSystem {
        constructor() {
            this.templates = new Map();
            BUILT_IN_TEMPLATES.forEach((template) => {
                this.templates.set(template.id, Object.assign({}, template, { requirements: Object.assign({}, template.requirements) }));
            });
        }

        createTemplate(template) {
            this.templates.set(template.id, template);
            ZEQ.view.log('success', `✅ 模板 "${template.name}" 已创建`);
            return template;
        }

        getTemplate(id) {
            return this.templates.has(id) ? this.templates.get(id) : null;
        }

        getAllTemplates() {
            return Array.from(this.templates.values());
        }

        createTaskFromTemplate(templateId, extra = {}) {
            const template = this.getTemplate(templateId);
            if (!template) {
                return null;
            }
            return Object.assign({}, template, extra, {
                id: ZEQ.view.timeId('task'),
                createdAt: new Date().toISOString()
            });
        }
    }

    return { TaskTemplateSystem: TaskTemplateSystem };
})(window.ZEQ);
