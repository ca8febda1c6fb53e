// 开发者工具模块
export class DevToolsModule {}
