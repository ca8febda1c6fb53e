// 节点管理模块
export class NodeModule {}
