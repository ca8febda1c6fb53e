// 远程管理模块
export class RemoteModule {}
