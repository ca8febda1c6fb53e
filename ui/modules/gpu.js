// GPU 算力模块
export class GpuModule {}
