// 任务管理模块
export class TasksModule {
    constructor() {
        this.tasks = [];
    }

    add(task) {
        this.tasks.push(task);
    }

    getByStatus(status) {
        return this.tasks.filter((task) => task.status === status);
    }
}
