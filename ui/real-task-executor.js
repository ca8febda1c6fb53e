// Task executor that runs the real workloads of pulled tasks and submits measured results.
//
// In the client every task runs in the host's worker processes (run_task),
// never on the page's thread. A plain browser has no host: it computes the
// four types a page can compute itself, with the host's results to the last
// member, and refuses the others.
//
// Wrapped in a function so its helpers claim no global names; the executor,
// its class and the booking entry point are published on window at the end.
(function () {
    'use strict';

    const SUPPORTED_TYPES = [
        'image_processing', 'data_analysis', 'ai_inference', 'video_encoding',
        'model_training', 'compute', 'hash_calculation', 'data_compression',
    ];

    // Reward in ZEQ per second of measured run time.
    const RATES = {
        image_processing: 0.001,
        data_analysis: 0.002,
        ai_inference: 0.003,
        video_encoding: 0.004,
        model_training: 0.005,
        hash_calculation: 0.0015,
        data_compression: 0.0012,
        compute: 0.001,
    };

    const HANDLERS = {
        image_processing: 'processImage',
        data_analysis: 'analyzeData',
        ai_inference: 'runAIInference',
        video_encoding: 'encodeVideo',
        model_training: 'trainModel',
        hash_calculation: 'calculateHash',
        data_compression: 'compressData',
        compute: 'performCompute',
    };

    // Pictures, video, networks: only the host's encoders and kernels run
    // these, so without a host such a task is refused rather than faked.
    const HOST_ONLY_TYPES = ['image_processing', 'ai_inference', 'video_encoding', 'model_training'];
    const NEEDS_HOST = '此任务类型需要在ZEQ客户端中运行';

    // Parameters come from the service: these bounds keep one task from
    // hanging or exhausting the page. Each sits far above the defaults and
    // above anything the reference service hands out (500 numbers, a sum of
    // 10^6 terms, 10 epochs, 2000 links, 10 000 characters).
    const LIMITS = {
        numbers: 100000,
        complexity: 100000000,
        epochs: 1000,
        iterations: 1000000,
        textLength: 1048576,
    };

    // What a missing (or false-like) member stands for, as the host reads it
    // too. The other members have no default: a task without them is refused.
    const DEFAULT_COMPLEXITY = 1000000;
    const DEFAULT_ALGORITHM = 'SHA-256';
    const DEFAULT_ITERATIONS = 1000;

    const INVALID = '任务参数无效';
    const OVERSIZED = '任务参数超出限制';

    function text(value) {
        if (typeof value !== 'string') return INVALID;
        return value.length > LIMITS.textLength ? OVERSIZED : null;
    }

    function finiteNumber(value) {
        return typeof value === 'number' && Number.isFinite(value) ? null : INVALID;
    }

    function wholeNumberUpTo(max) {
        return function (value) {
            if (!Number.isInteger(value) || value < 1) return INVALID;
            return value > max ? OVERSIZED : null;
        };
    }

    function numberList(value) {
        if (!Array.isArray(value) || value.length === 0) return INVALID;
        if (value.length > LIMITS.numbers) return OVERSIZED;
        return value.every(function (x) { return typeof x === 'number' && Number.isFinite(x); }) ? null : INVALID;
    }

    // What each type reads from `data`. Only members that are present and not
    // false-like are checked: the others are replaced by their defaults.
    const PARAMETER_CHECKS = {
        image_processing: { operation: text, width: finiteNumber, height: finiteNumber, format: text },
        data_analysis: { dataset: numberList },
        ai_inference: { modelType: text },
        video_encoding: { codec: text, resolution: text, bitrate: text, duration: finiteNumber },
        model_training: { epochs: wholeNumberUpTo(LIMITS.epochs), batchSize: finiteNumber, learningRate: finiteNumber },
        compute: { complexity: wholeNumberUpTo(LIMITS.complexity) },
        hash_calculation: { input: text, algorithm: text, iterations: wholeNumberUpTo(LIMITS.iterations) },
        data_compression: { input: text },
    };

    function taskKey(task) {
        return task.id || task.fragmentId || task.taskId;
    }

    // One type per task: the executor, the timing record, the metric and the
    // audit entry all name the same one.
    function taskType(task) {
        return task.type || 'compute';
    }

    function messageOf(error) {
        return error && error.message ? error.message : String(error);
    }

    const isRecord = window.ZEQ.view.isRecord;
    const host = window.ZEQ.view.host;

    // A host that throws instead of rejecting is met the same way.
    function ask(bridge, command, args) {
        return new Promise(function (resolve) { resolve(bridge.invoke(command, args)); });
    }

    function checksum(value) {
        if (!window.encryptionService || typeof window.encryptionService.hash !== 'function') {
            throw new Error('加密服务不可用');
        }
        return window.encryptionService.hash(value);
    }

    // Calls an optional page service; its absence or failure never fails a task.
    function callOptional(owner, method, args) {
        const service = window[owner];
        if (!service || typeof service[method] !== 'function') return;
        try {
            const outcome = service[method].apply(service, args);
            if (outcome && typeof outcome.catch === 'function') {
                outcome.catch(function (e) { console.error(owner + '.' + method + ' 失败:', e); });
            }
        } catch (e) {
            console.error(owner + '.' + method + ' 失败:', e);
        }
    }

    // The latest machine figure the sandbox sampled for the run, null when it
    // took none or could not measure it.
    function sampledFigure(record, name) {
        const value = record && record.resources ? record.resources[name] : null;
        return typeof value === 'number' && Number.isFinite(value) ? value : null;
    }

    // ---- The limits the host runs a task under ----
    //
    // Read from the saved settings at every task, so a change counts from the
    // next task on. A value that is missing or not one the settings form
    // writes takes the form's default; an integer is held to the form's range,
    // as the settings' other effects hold it.

    const LIMIT_KEYS = ['cpuCores', 'cpuLimit', 'memoryLimit', 'autoReleaseMemory', 'maxConcurrent', 'taskPriority'];

    function savedLimitSettings() {
        const saved = window.ZEQ.settings;
        const settings = {};
        LIMIT_KEYS.forEach(function (key) {
            settings[key] = saved.savedOr(key, saved.field(key).fallback);
        });
        return settings;
    }

    function processorCount() {
        const count = navigator.hardwareConcurrency;
        return Number.isInteger(count) && count >= 1 ? count : 1;
    }

    const MEGAPIXEL = 1000000;
    const VIDEO_PIXELS = { '480p': 854 * 480, '720p': 1280 * 720, '1080p': 1920 * 1080 };
    const VIDEO_ENCODED_SECONDS = 10;
    const VIDEO_FPS = 30;
    const INFERENCE_MS_PER_SAMPLE = { classification: 2.5, detection: 3, segmentation: 5.5 };
    const INFERENCE_SAMPLES = 256;

    function positive(value, fallback) {
        return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
    }

    // "快速完成优先" runs the shortest task first. Only the order counts, so
    // this is a rough figure of the work a task's parameters ask for: about
    // the milliseconds of one processor core the host's workloads took on a
    // desktop of 2024, per type:
    //   compute: 16 per million terms;
    //   hash_calculation: 0.5 per thousand links;
    //   data_analysis: 0.05 per thousand numbers;
    //   data_compression: 0.02 per thousand characters;
    //   image_processing: 150 per megapixel (the operation and format matter
    //     far less than the size);
    //   video_encoding: 12 per megapixel of each frame, 30 frames a second of
    //     the first 10 s, which is all the host encodes;
    //   ai_inference: 2.5, 3 or 5.5 per sample (classification, detection,
    //     segmentation), 256 samples unless the task says;
    //   model_training: 200 per epoch.
    // A member that is missing or unreadable counts as its default.
    function expectedWork(type, data) {
        const d = isRecord(data) ? data : {};
        switch (type) {
        case 'compute':
            return 16 * positive(d.complexity, DEFAULT_COMPLEXITY) / 1e6;
        case 'hash_calculation':
            return 0.5 * positive(d.iterations, DEFAULT_ITERATIONS) / 1000;
        case 'data_analysis':
            return 0.05 * (Array.isArray(d.dataset) ? d.dataset.length : 0) / 1000;
        case 'data_compression':
            return 0.02 * (typeof d.input === 'string' ? d.input.length : 0) / 1000;
        case 'image_processing':
            return 150 * positive(d.width, 1920) * positive(d.height, 1080) / MEGAPIXEL;
        case 'video_encoding': {
            const pixels = Object.prototype.hasOwnProperty.call(VIDEO_PIXELS, d.resolution) ? VIDEO_PIXELS[d.resolution] : VIDEO_PIXELS['1080p'];
            const seconds = Math.min(positive(d.duration, VIDEO_ENCODED_SECONDS), VIDEO_ENCODED_SECONDS);
            return 12 * VIDEO_FPS * seconds * pixels / MEGAPIXEL;
        }
        case 'ai_inference': {
            const perSample = Object.prototype.hasOwnProperty.call(INFERENCE_MS_PER_SAMPLE, d.modelType)
                ? INFERENCE_MS_PER_SAMPLE[d.modelType] : INFERENCE_MS_PER_SAMPLE.segmentation;
            return perSample * positive(d.samples, INFERENCE_SAMPLES);
        }
        case 'model_training':
            return 200 * positive(d.epochs, 10);
        default:
            return 0;
        }
    }

    // The order the host takes waiting tasks in, highest first: the reward
    // rate, the shortest work, or (0 for every task) their arrival.
    function taskPriority(choice, type, data) {
        if (choice === 'high') return RATES[type] || 0;
        if (choice === 'fast') return -expectedWork(type, data);
        return 0;
    }

    function taskLimits(type, data) {
        const saved = savedLimitSettings();
        return {
            threads: saved.cpuCores === 'auto' ? processorCount() : Number(saved.cpuCores),
            cpuPercent: saved.cpuLimit,
            memoryMb: saved.memoryLimit * 1024,
            releaseMemory: saved.autoReleaseMemory,
            concurrency: saved.maxConcurrent,
            priority: taskPriority(saved.taskPriority, type, data),
        };
    }

    function sandboxTimeLimit() {
        const sandbox = window.securitySandbox;
        const limit = sandbox && sandbox.resourceLimits ? sandbox.resourceLimits.timeout : 0;
        return typeof limit === 'number' && Number.isFinite(limit) && limit > 0 ? Math.floor(limit) : 0;
    }

    // ---- Running on the host ----

    let localRuns = 0;

    // The host names runs by text; a task without a usable key still gets a
    // name of its own, so cancelling it can never end another task.
    function hostTaskId(key) {
        if (typeof key === 'string' && key) return key;
        if (typeof key === 'number' && Number.isFinite(key)) return String(key);
        localRuns += 1;
        return 'page-run-' + localRuns;
    }

    // Hands one task to the host and resolves to its result object; the host's
    // own measure of the work time is left in `run.seconds`. An aborted signal
    // (the sandbox's time limit) ends the host's worker too.
    function runOnHost(bridge, type, params, signal, run) {
        if (signal && signal.aborted) return Promise.reject(signal.reason);
        const taskId = hostTaskId(run.taskId);
        const request = {
            taskId: taskId,
            type: type,
            params: params,
            limits: taskLimits(type, params),
            timeLimitMs: sandboxTimeLimit(),
        };
        return new Promise(function (resolve, reject) {
            const onAbort = function () {
                ask(bridge, 'cancel_task', { taskId: taskId }).catch(function (e) {
                    console.error('cancel_task 失败:', e);
                });
                reject(signal.reason);
            };
            if (signal) signal.addEventListener('abort', onAbort, { once: true });
            ask(bridge, 'run_task', request).then(function (reply) {
                if (!reply || !isRecord(reply.result)) throw new Error('客户端返回的任务结果无效');
                const seconds = reply.seconds;
                if (typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0) run.seconds = seconds;
                return reply.result;
            }).then(resolve, function (error) {
                reject(error instanceof Error ? error : new Error(messageOf(error)));
            }).finally(function () {
                if (signal) signal.removeEventListener('abort', onAbort);
            });
        });
    }

    // ---- Computing on the page (no host) ----

    // Hands the thread back to the page between slices of a long loop: a
    // message comes back as soon as the page has nothing else to do, however
    // the page's timers are set. A cancelled task stops there.
    const resumes = [];
    let yieldChannel = null;

    function yieldToPage(signal) {
        if (!yieldChannel) {
            yieldChannel = new MessageChannel();
            yieldChannel.port1.onmessage = function () {
                const resume = resumes.shift();
                if (resume) resume();
            };
        }
        return new Promise(function (resolve, reject) {
            resumes.push(function () {
                if (signal && signal.aborted) reject(signal.reason);
                else resolve();
            });
            yieldChannel.port2.postMessage(null);
        });
    }

    function stopIfAborted(signal) {
        if (signal && signal.aborted) throw signal.reason;
    }

    const COMPUTE_SLICE = 50000;

    // The first min and the last max, as the host's minmax_element picks them.
    function statisticsOf(dataset) {
        const n = dataset.length;
        let sum = 0;
        let min = dataset[0];
        let max = dataset[0];
        for (const x of dataset) {
            sum += x;
            if (x < min) min = x;
            if (!(x < max)) max = x;
        }
        const mean = sum / n;
        let squares = 0;
        for (const x of dataset) squares += (x - mean) * (x - mean);
        const variance = squares / n;
        const sorted = Float64Array.from(dataset).sort();
        return {
            count: n,
            sum: sum,
            mean: mean,
            median: sorted[Math.floor(n / 2)],
            stdDev: Math.sqrt(variance),
            min: min,
            max: max,
            variance: variance,
            analyzed: true,
        };
    }

    // The first `units` UTF-16 units, one fewer where the cut would split a
    // surrogate pair: the host cuts whole characters.
    function leadingUnits(value, units) {
        if (value.length <= units) return value;
        const last = value.charCodeAt(units - 1);
        const next = value.charCodeAt(units);
        const splitsPair = last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF;
        return value.slice(0, splitsPair ? units - 1 : units);
    }

    // The packing the service checks: Base64 of the URI-encoded text.
    function pack(input) {
        try {
            return btoa(encodeURIComponent(input));
        } catch (e) {
            // A lone surrogate has no UTF-8 form.
            throw new Error(`${INVALID}: input`);
        }
    }

    // Two decimals as the host's printf writes them: a value exactly halfway
    // (a multiple of 1/8 with an odd numerator) goes to the even neighbour,
    // where toFixed would always go up.
    function twoDecimals(value) {
        const eighths = value * 8;
        if (!Number.isInteger(eighths) || eighths % 2 === 0 || Math.abs(value) >= 1e15) return value.toFixed(2);
        const below = Math.floor(value * 100);
        const hundredths = below % 2 === 0 ? below : below + 1;
        const sign = hundredths < 0 ? '-' : '';
        const magnitude = Math.abs(hundredths);
        return sign + Math.floor(magnitude / 100) + '.' + String(magnitude % 100).padStart(2, '0');
    }

    // Each is handed parameters that passed checkParameters.
    const pageWork = {
        async data_analysis(data, signal) {
            stopIfAborted(signal);
            return statisticsOf(data.dataset);
        },

        async compute(data, signal) {
            const complexity = data.complexity;
            let result = 0;
            for (let i = 0; i < complexity; i++) {
                if (i % COMPUTE_SLICE === 0 && i > 0) await yieldToPage(signal);
                result += Math.sqrt(i) * Math.sin(i) * Math.cos(i);
            }
            stopIfAborted(signal);
            return {
                complexity: complexity,
                result: result,
                computed: true,
                checksum: await checksum(String(result)),
            };
        },

        // The chain is always SHA-256 whatever `algorithm` names: the
        // service checks it that way. Each link waits for the digest, so the
        // page keeps its turns without a yield of its own.
        async hash_calculation(data, signal) {
            const input = data.input;
            let hash = await checksum(input);
            for (let i = 0; i < data.iterations; i++) {
                stopIfAborted(signal);
                hash = await checksum(hash + i);
            }
            stopIfAborted(signal);
            return {
                algorithm: data.algorithm,
                iterations: data.iterations,
                input: leadingUnits(input, 100) + '...',
                hash: hash,
                computed: true,
            };
        },

        async data_compression(data, signal) {
            const input = data.input;
            stopIfAborted(signal);
            const compressed = pack(input);
            return {
                originalSize: input.length,
                compressedSize: compressed.length,
                compressionRatio: twoDecimals(compressed.length / input.length * 100) + '%',
                compressed: true,
                checksum: await checksum(compressed),
            };
        },
    };

    // The parameters a type runs with: the task's data with the defaults the
    // page has always applied filled in.
    function withDefaults(type, data) {
        const params = Object.assign({}, isRecord(data) ? data : {});
        if (type === 'compute') {
            params.complexity = params.complexity || DEFAULT_COMPLEXITY;
        } else if (type === 'hash_calculation') {
            params.algorithm = params.algorithm || DEFAULT_ALGORITHM;
            params.iterations = params.iterations || DEFAULT_ITERATIONS;
        }
        return params;
    }

    // "节能模式" decides whether new work may start (it holds tasks while the
    // machine runs on battery); the executor only asks it, before any
    // measured work.
    function powerSavingOn() {
        const mode = window.powerSaving;
        return Boolean(mode && mode.enabled === true);
    }

    // Members without a default: the work is made of them.
    const REQUIRED = {
        data_analysis: ['dataset'],
        hash_calculation: ['input'],
        data_compression: ['input'],
    };

    function checkParameters(type, data) {
        const checks = PARAMETER_CHECKS[type];
        Object.keys(checks).forEach(function (name) {
            const value = data ? data[name] : undefined;
            if (!value) return;
            const fault = checks[name](value);
            if (fault) throw new Error(`${fault}: ${name}`);
        });
        (REQUIRED[type] || []).forEach(function (name) {
            if (!data || !data[name]) throw new Error(`${INVALID}: ${name}`);
        });
    }

    class RealTaskExecutor {
        constructor() {
            this.supportedTypes = SUPPORTED_TYPES.slice();
        }

        isSupported(type) {
            return this.supportedTypes.includes(type);
        }

        // Whether this page can run the type: with the host every type, without
        // it only what the page computes itself.
        canRun(type) {
            return this.isSupported(type) && (host() !== null || !HOST_ONLY_TYPES.includes(type));
        }

        calculateEarnings(type, duration) {
            const rate = Object.prototype.hasOwnProperty.call(RATES, type) ? RATES[type] : 0.001;
            return (rate * duration / 1000).toFixed(4);
        }

        // Refuses a task before anything runs: an unsupported type, parameters
        // of the wrong kind or beyond the bounds, or a type only the host runs
        // when there is none. Returns the key, type and data the run uses.
        checkTask(task) {
            if (!task || typeof task !== 'object') throw new Error('任务数据无效');
            const type = taskType(task);
            if (!this.isSupported(type)) throw new Error(`不支持的任务类型: ${type}`);
            const data = task.data;
            if (data && (typeof data !== 'object' || Array.isArray(data))) throw new Error(`${INVALID}: data`);
            checkParameters(type, data);
            if (!this.canRun(type)) throw new Error(NEEDS_HOST);
            return { key: taskKey(task), type: type, data: data };
        }

        // Resolves when a new task may start: at once, unless power saving
        // holds work while the machine runs on battery.
        whenMayStart() {
            const mode = window.powerSaving;
            return mode && typeof mode.whenMayStart === 'function' ? mode.whenMayStart() : Promise.resolve();
        }

        // Whether new work is held back right now (power saving on battery).
        holdsNewWork() {
            const mode = window.powerSaving;
            return Boolean(mode && typeof mode.holdsNewWork === 'function' && mode.holdsNewWork());
        }

        // Runs one task's workload in the sandbox and resolves to the execution
        // result; submits and books nothing, so any route can use it.
        async executeRealTask(task) {
            const { key, type, data } = this.checkTask(task);
            await this.whenMayStart();
            console.log(`⚡ 开始真实执行任务: ${key}, 类型: ${type}`);
            ZEQ.log.add('info', `⚡ 开始执行任务 ${key} [${type}]`);

            const handler = HANDLERS[type];
            // The host's own measure of the work, when the host ran it: the
            // page's clock would count the time the task waited for a worker.
            const measure = { taskId: key, seconds: null };
            let startedAt = null;
            let run;
            try {
                const sandbox = window.securitySandbox;
                if (!sandbox || typeof sandbox.executeInSandbox !== 'function') throw new Error('安全沙盒不可用');
                run = await sandbox.executeInSandbox(key, async (signal) => {
                    startedAt = performance.now();
                    const result = await this[handler](data, signal, measure);
                    const pageTime = performance.now() - startedAt;
                    return { result: result, duration: measure.seconds === null ? pageTime : measure.seconds * 1000 };
                });
            } catch (error) {
                const elapsed = startedAt === null ? 0 : performance.now() - startedAt;
                callOptional('performanceMonitor', 'record',
                    ['task_' + type, elapsed, { taskId: key, success: false, error: messageOf(error) }]);
                ZEQ.log.add('error', `❌ 任务 ${key} 执行失败: ${messageOf(error)}`);
                throw error;
            }

            // Booked only once the sandbox has accepted the outcome: a late
            // result of a run that timed out never reaches this point.
            const duration = run.duration;
            const record = typeof window.securitySandbox.getSandboxStatus === 'function'
                ? window.securitySandbox.getSandboxStatus(key) : null;
            callOptional('performanceMonitor', 'record', ['task_' + type, duration, { taskId: key, success: true }]);
            callOptional('dataAnalytics', 'recordTaskMetric', [{
                id: key,
                type: type,
                duration: duration / 1000,
                earnings: this.calculateEarnings(type, duration),
                status: 'success',
                timestamp: Date.now(),
            }]);
            ZEQ.log.add('success', `✅ 任务 ${key} 执行成功，耗时 ${(duration / 1000).toFixed(2)}秒`);
            return {
                status: 'success',
                result: run.result,
                metrics: {
                    duration: duration / 1000,
                    cpuUsage: sampledFigure(record, 'cpuUsage'),
                    memoryUsage: sampledFigure(record, 'memoryUsage'),
                    timestamp: new Date().toISOString(),
                },
            };
        }

        // One workload with its defaults filled in: on the host when there is
        // one, else on the page for the types it can compute. `measure`
        // names the task to the host and receives the host's work time.
        async runWorkload(type, data, signal, measure) {
            const params = withDefaults(type, data);
            const bridge = host();
            if (bridge) return runOnHost(bridge, type, params, signal, measure || { taskId: undefined, seconds: null });
            if (HOST_ONLY_TYPES.includes(type)) throw new Error(NEEDS_HOST);
            checkParameters(type, params);
            return pageWork[type](params, signal);
        }

        async processImage(data, signal, measure) {
            console.log('🖼️ 执行图像处理任务');
            return this.runWorkload('image_processing', data, signal, measure);
        }

        async analyzeData(data, signal, measure) {
            console.log('📊 执行数据分析任务');
            return this.runWorkload('data_analysis', data, signal, measure);
        }

        async runAIInference(data, signal, measure) {
            console.log('🧠 执行AI推理任务');
            return this.runWorkload('ai_inference', data, signal, measure);
        }

        async encodeVideo(data, signal, measure) {
            console.log('🎬 执行视频编码任务');
            return this.runWorkload('video_encoding', data, signal, measure);
        }

        async trainModel(data, signal, measure) {
            console.log('🤖 执行模型训练任务');
            return this.runWorkload('model_training', data, signal, measure);
        }

        async calculateHash(data, signal, measure) {
            console.log('🔐 执行哈希计算任务');
            return this.runWorkload('hash_calculation', data, signal, measure);
        }

        async compressData(data, signal, measure) {
            console.log('📦 执行数据压缩任务');
            return this.runWorkload('data_compression', data, signal, measure);
        }

        async performCompute(data, signal, measure) {
            console.log('⚙️ 执行通用计算任务');
            return this.runWorkload('compute', data, signal, measure);
        }
    }

    const realTaskExecutor = new RealTaskExecutor();

    function refreshTaskView() {
        if (typeof window.updateTaskDisplay !== 'function') return;
        try {
            window.updateTaskDisplay();
        } catch (e) {
            console.error('任务列表刷新失败:', e);
        }
    }

    function moveInQueue(move, key, value) {
        const queue = window.globalTaskQueue;
        if (queue && typeof queue[move] === 'function') queue[move](key, value);
    }

    // The dashboard shows the reward at once; the next refresh from the
    // service replaces it with the booked total.
    function addToDashboardEarnings(earnings) {
        const figure = document.getElementById('total-earnings');
        if (!figure) return;
        const current = parseFloat(figure.textContent);
        const total = (Number.isFinite(current) ? current : 0) + parseFloat(earnings);
        figure.textContent = total.toFixed(4);
    }

    // Runs, submits and books one task of the automation route.
    async function executeRealTask(task) {
        const key = task && typeof task === 'object' ? taskKey(task) : undefined;
        const type = task && typeof task === 'object' ? taskType(task) : 'compute';
        const user = localStorage.getItem('username');
        try {
            realTaskExecutor.checkTask(task);
            // The automation route hands its tasks straight here, past the
            // queue; they join it so the tasks tab lists them too, waiting
            // while power saving holds new work and running after.
            // One already waiting in the queue is not added a second time.
            const queue = window.globalTaskQueue;
            if (queue && !queue.getWaitingTasks().includes(task)) moveInQueue('addTask', task);
            if (powerSavingOn()) refreshTaskView();
            await realTaskExecutor.whenMayStart();
            moveInQueue('moveToRunning', key);
            refreshTaskView();
            ZEQ.log.add('info', `⚡ 开始执行真实任务: ${key} [${type}]`);

            const execution = await realTaskExecutor.executeRealTask(task);
            const response = await ZEQ.api.callAPI('/compute/tasks/result', 'POST', {
                taskId: key,
                nodeId: localStorage.getItem('nodeId'),
                status: execution.status,
                result: execution.result,
                metrics: execution.metrics,
                completedAt: new Date().toISOString(),
            });
            if (!response || response.success !== true) throw new Error('结果提交失败');

            moveInQueue('moveToCompleted', key, execution);
            ZEQ.log.add('success', `✅ 任务完成并提交: ${key}`);
            const earnings = realTaskExecutor.calculateEarnings(type, execution.metrics.duration * 1000);
            addToDashboardEarnings(earnings);
            callOptional('notificationManager', 'notifyTaskComplete', [key, earnings]);
            callOptional('NotificationCenter', 'add', [{ type: 'task', title: '任务完成', message: `任务 ${key} 已完成，收益: ${earnings} ZEQ` }]);
            callOptional('auditService', 'log', ['task_complete', user, { taskId: key, type: type, earnings: earnings }]);
            return execution;
        } catch (error) {
            const message = messageOf(error);
            moveInQueue('moveToFailed', key, message);
            ZEQ.log.add('error', `❌ 任务失败: ${key} - ${message}`);
            callOptional('NotificationCenter', 'add', [{ type: 'task', title: '任务失败', message: `任务 ${key} 执行失败: ${message}` }]);
            callOptional('auditService', 'log', ['task_failed', user, { taskId: key, error: message }]);
            throw error;
        } finally {
            refreshTaskView();
        }
    }

    window.RealTaskExecutor = RealTaskExecutor;
    window.realTaskExecutor = realTaskExecutor;
    window.executeRealTask = executeRealTask;

    console.log('✅ 真实任务执行引擎已加载');
    console.log('📋 支持的任务类型:', SUPPORTED_TYPES.join(', '));
})();
