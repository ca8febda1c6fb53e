// 交易模块
export class TradingModule {}
