// 插件扩展模块
export class PluginsModule {}
