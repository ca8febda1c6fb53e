// 自动化运行模块
export class AutomationModule {}
