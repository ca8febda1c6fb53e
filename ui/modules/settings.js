// 系统设置模块
export class SettingsModule {}
