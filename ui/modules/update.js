// 系统更新模块
export class UpdateModule {}
