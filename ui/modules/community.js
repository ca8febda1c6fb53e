// 社区互动模块
export class CommunityModule {}
