// 任务历史模块
export class HistoryModule {}
