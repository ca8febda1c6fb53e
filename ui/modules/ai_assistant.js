// AI 智能助手模块
export class AiAssistantModule {}
