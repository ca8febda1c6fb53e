// 数据分析模块
export class AnalyticsModule {}
