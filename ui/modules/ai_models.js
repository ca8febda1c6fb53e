// AI 模型管理模块
export class AiModelsModule {}
