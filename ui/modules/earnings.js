// 收益统计模块
export class EarningsModule {
    constructor() {
        this.records = [];
    }

    async load() {
        return this.records;
    }

    getTotal() {
        return this.records.reduce((sum, record) => sum + (record.amount || 0), 0);
    }
}
