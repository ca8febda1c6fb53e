// 性能监控模块
export class PerformanceModule {
    constructor() {
        this.samples = [];
    }

    record(sample) {
        this.samples.push(sample);
    }

    latest() {
        return this.samples[this.samples.length - 1] || null;
    }
}
