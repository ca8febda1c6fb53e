// Processing loop that runs queued tasks and submits their results.
//
// Several loops may be active at once (every pull and every finished task
// starts one). The limit holds because the check below and the move to running
// at the start of executeTask happen with no wait between them.

async function processPendingTasks() {
    for (;;) {
        const queue = window.globalTaskQueue;
        const waiting = queue.getWaitingTasks();
        if (waiting.length === 0 || queue.getRunningTasks().length >= queue.maxConcurrent) return;
        try {
            await executeTask(waiting[0]);
        } catch (e) {
            // executeTask settles its task itself; whatever still escapes it
            // ends this loop here rather than in the pull that started it, and
            // the next pull or finished task starts another.
            console.error('任务处理失败:', e);
            return;
        }
    }
}

// Adds one to the dashboard's completed-task figure, counting from 0 when its
// text is not a number.
function countCompletedTask() {
    const figure = document.getElementById('completed-tasks');
    if (!figure) return;
    const current = parseInt(figure.textContent, 10);
    figure.textContent = String((Number.isNaN(current) ? 0 : current) + 1);
}

// A redraw that fails must neither fail the task nor keep the next one from starting.
function redrawTasksSafely() {
    try {
        updateTaskDisplay();
    } catch (e) {
        console.error('任务列表刷新失败:', e);
    }
}

// Runs the task's real workload through the executor (its parameter checks,
// the sandbox's time limit and cancellation) and submits the handler's output
// with the measured run time, so the service can check what it pays for. A
// task that is refused or times out submits nothing.
async function executeTask(task) {
    const queue = window.globalTaskQueue;
    const taskId = TaskQueue.keyOf(task);
    const shownId = TaskFields.logText(taskId);
    try {
        queue.moveToRunning(taskId);
        redrawTasksSafely();
        ZEQ.log.add('INFO', `开始执行任务: ${shownId}`);

        // The key names the task to the executor and to the service; a key
        // that is no text or number (a hostile reply) can be neither.
        if (taskId !== undefined && typeof taskId !== 'string' && typeof taskId !== 'number') {
            throw new Error('任务标识无效');
        }
        const executor = window.realTaskExecutor;
        if (!executor || typeof executor.executeRealTask !== 'function') {
            throw new Error('任务执行引擎不可用，无法执行任务');
        }
        const execution = await executor.executeRealTask(task);

        const result = {
            status: 'completed',
            result: execution.result,
            execution_time: execution.metrics.duration * 1000,
        };
        const response = await ZEQ.api.callAPI('/compute/tasks/result', 'POST', { task_id: taskId, result: result });
        if (!response || response.success !== true) throw new Error('结果提交失败');

        queue.moveToCompleted(taskId, result);
        ZEQ.log.add('SUCCESS', `任务完成: ${shownId}`);
        countCompletedTask();
        if (window.NotificationCenter) NotificationCenter.add({ type: 'task', title: '任务完成', message: `任务 ${shownId} 已完成` });
    } catch (e) {
        const message = e && e.message ? e.message : String(e);
        queue.moveToFailed(taskId, message);
        ZEQ.log.add('ERROR', `任务失败: ${shownId} - ${message}`);
        if (window.NotificationCenter) NotificationCenter.add({ type: 'task', title: '任务失败', message: `任务 ${shownId} 执行失败: ${message}` });
    }
    redrawTasksSafely();
    processPendingTasks();
}
