// 钱包管理模块
export class WalletModule {}
