// 运行日志模块
export class LoggerModule {
    constructor() {
        this.entries = [];
    }

    log(level, message) {
        this.entries.push({ level, message, timestamp: Date.now() });
    }

    clear() {
        this.entries = [];
    }
}
