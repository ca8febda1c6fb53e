// 企业管理模块
export class EnterpriseModule {}
