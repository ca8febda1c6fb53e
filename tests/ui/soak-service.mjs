// The fake service of the Chromium soak, and the client's host as the soak
// scripts it: a working network for a client left on for hours. Every pull hands out one task of each of the eight workload
// types with parameters of the kinds the reference service draws, every
// submit is accepted and booked, heartbeats are answered and the earnings
// total grows with what was booked. Not a test file itself.

export const WORKLOAD_TYPES = [
  'image_processing', 'data_analysis', 'ai_inference', 'video_encoding',
  'model_training', 'compute', 'hash_calculation', 'data_compression',
];

// A small seeded generator (mulberry32): the same soak hands out the same tasks.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const ALPHANUMERIC = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

// Parameters within the reference service's ranges. The general computation
// and the hash chain take the small end of theirs: they run on real CPU while
// the page clock races, and a soak of a day would otherwise spend most of its
// wall time summing sines.
function makeParameters(type, random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const between = (low, high) => low + Math.floor(random() * (high - low + 1));
  const text = (length) => Array.from({ length }, () => pick([...ALPHANUMERIC])).join('');
  switch (type) {
    case 'image_processing': {
      const [width, height] = pick([[1280, 720], [1920, 1080], [2560, 1440]]);
      return { operation: pick(['resize', 'filter', 'enhance', 'compress']), width, height, format: pick(['jpeg', 'png', 'webp']) };
    }
    case 'data_analysis':
      return { dataset: Array.from({ length: 500 }, () => between(1, 9999) / 100) };
    case 'ai_inference':
      return { modelType: pick(['classification', 'detection', 'segmentation']) };
    case 'video_encoding':
      return { codec: pick(['h264', 'h265', 'vp9']), resolution: pick(['720p', '1080p', '1440p']), bitrate: pick(['2500k', '5000k', '8000k']), duration: between(10, 120) };
    case 'model_training':
      return { epochs: between(4, 10), batchSize: pick([16, 32, 64]), learningRate: pick([0.01, 0.001, 0.0005]) };
    case 'compute':
      return { complexity: 200000 };
    case 'hash_calculation':
      return { input: text(64), algorithm: 'SHA-256', iterations: 500 };
    case 'data_compression':
      return { input: text(between(2000, 10000)) };
    default:
      throw new Error(`unknown workload type ${type}`);
  }
}

const hex = (n, seed) => Array.from({ length: n }, (_, i) => ((seed * 2654435761 + i * 40503) >>> 0).toString(16).padStart(8, '0').repeat(8));

/**
 * What the client's host does in the soak (executor-helpers' hostScript plan):
 * every type is answered after the work time the reference service pays for
 * (image 2 s on average, analysis 2 s, inference 3 s, video 5 s, training
 * 3.5 s, the rest 1 s) with a result of the host's shape and about its size.
 */
export const SOAK_HOST_PLAN = {
  record: false,
  systemInfo: { cpu_cores: 2, cpu_usage: 12.5, memory_usage: 40, memory_total: 4096, memory_used: 1638, platform: 'linux' },
  runs: {
    image_processing: { afterMs: 2000, seconds: 1.6, result: { operation: 'filter', processed: true, width: 1920, height: 1080, format: 'jpeg', size: 412, bands: hex(17, 1), bandBytes: Array(17).fill(24800), checksum: hex(1, 2)[0] } },
    data_analysis: { afterMs: 2000, seconds: 0.01, result: { count: 500, sum: 25012.5, mean: 50.025, median: 49.87, stdDev: 28.9, min: 0.03, max: 99.98, variance: 835.21, analyzed: true } },
    ai_inference: { afterMs: 3000, seconds: 2.4, result: { modelType: 'detection', predictions: Array.from({ length: 5 }, (_, i) => ({ class: `class_${i}`, confidence: 0.2, score: 20 })), topPrediction: { class: 'class_0', confidence: 0.2, score: 20 }, inferenceTime: '2.400', processed: true, parts: hex(8, 3) } },
    video_encoding: { afterMs: 5000, seconds: 4.2, result: { codec: 'vp9', resolution: '720p', bitrate: '2500k', duration: 60, fps: 30, frames: 300, encoded: true, outputSize: 3050, segments: hex(10, 4), segmentBytes: Array(10).fill(312000), checksum: hex(1, 5)[0] } },
    model_training: { afterMs: 3500, seconds: 3.1, result: { epochs: 7, batchSize: 32, learningRate: 0.001, trainingHistory: Array.from({ length: 7 }, (_, i) => ({ epoch: i + 1, loss: 0.5, accuracy: 0.8, val_loss: 0.55, val_accuracy: 0.76 })), finalLoss: 0.5, finalAccuracy: 0.8, trained: true, members: hex(4, 6) } },
    compute: { afterMs: 1000, seconds: 0.01, result: { complexity: 200000, result: 12.25, computed: true, checksum: hex(1, 7)[0] } },
    hash_calculation: { afterMs: 1000, seconds: 0.01, result: { algorithm: 'SHA-256', iterations: 500, input: `${'x'.repeat(64)}...`, hash: hex(1, 8)[0], computed: true } },
    data_compression: { afterMs: 1000, seconds: 0.01, result: { originalSize: 6000, compressedSize: 8000, compressionRatio: '133.33%', compressed: true, checksum: hex(1, 9)[0] } },
  },
};

const NAMES = {
  image_processing: '图像处理', data_analysis: '数据分析', ai_inference: 'AI推理', video_encoding: '视频编码',
  model_training: '模型训练', compute: '通用计算', hash_calculation: '哈希计算', data_compression: '数据压缩',
};

/**
 * Scripts `service` (the rig's fake service) as a working network and
 * returns the book it keeps: tasks handed out and submits per task id.
 */
export function scriptWorkingService(service, { seed = 1 } = {}) {
  const random = seeded(seed);
  const book = { handedOut: 0, submits: new Map(), submitCount: 0, bookedTotal: 0, earnings: [] };
  let next = 0;

  const handOut = () => {
    const now = new Date().toISOString();
    const tasks = WORKLOAD_TYPES.map((type) => {
      const id = `soak-${++next}`;
      return { id, taskId: id, type, task_type: type, name: NAMES[type], reward: '0.0020', data: makeParameters(type, random), createdAt: now };
    });
    book.handedOut += tasks.length;
    return { json: { success: true, data: { tasks } } };
  };

  const submit = (request) => {
    const body = request.body ?? {};
    const id = body.task_id ?? body.taskId;
    const seen = book.submits.get(id) ?? 0;
    book.submitCount += 1;
    book.submits.set(id, seen + 1);
    if (seen === 0) {
      book.bookedTotal += 0.002;
      book.earnings.unshift({ amount: 0.002, type: 'task_completion', task_id: id, description: '任务收益', created_at: new Date().toISOString() });
      book.earnings.length = Math.min(book.earnings.length, 20);
    }
    return { json: { success: true, data: { accepted: true, duplicate: seen > 0, earned: 0.002 } } };
  };

  const earnings = () => ({
    json: { success: true, data: { total: Number(book.bookedTotal.toFixed(4)), earnings: book.earnings } },
  });

  service.replyAlways('POST', '/auth/login', { json: { success: true, token: 'tok-soak', user: { username: 'soak', email: 'soak@example.com' } } });
  service.replyAlways('POST', '/compute/clients/register', { json: { success: true, nodeId: 'node-soak' } });
  service.replyAlways('GET', '/compute/tasks/pull', handOut);
  service.replyAlways('POST', '/compute/tasks/pull', handOut);
  service.replyAlways('POST', '/compute/tasks/result', submit);
  service.replyAlways('POST', '/compute/clients/heartbeat', { json: { success: true, data: { status: 'online' } } });
  service.replyAlways('GET', '/users/earnings', earnings);
  return book;
}
