// 成就激励模块
export class GamificationModule {}
