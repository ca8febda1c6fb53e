// 系统诊断模块
export class DiagnosticsModule {}
