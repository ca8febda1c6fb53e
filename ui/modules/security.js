// 安全防护模块
export class SecurityModule {}
