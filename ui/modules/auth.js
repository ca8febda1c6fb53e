// 用户认证模块
export class AuthModule {}
