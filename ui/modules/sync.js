// 数据同步模块
export class SyncModule {}
