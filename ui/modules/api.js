// API 接口模块
export class ApiModule {}
