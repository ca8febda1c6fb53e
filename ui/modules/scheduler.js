// 任务调度模块
export class SchedulerModule {}
