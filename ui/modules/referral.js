// 推荐奖励模块
export class ReferralModule {}
