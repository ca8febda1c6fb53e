// 缓存管理模块
export class CacheModule {}
