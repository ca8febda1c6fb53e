// 分布式计算模块
export class DistributedModule {}
