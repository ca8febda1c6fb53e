// 通知中心模块
export class NotificationsModule {}
