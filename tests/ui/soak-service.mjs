// The fake service of the Chromium soak: a working network for a client left
// on for hours. Every pull hands out one task of each of the eight workload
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
