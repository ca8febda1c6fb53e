// Reads pixels straight off an X display (an Xvfb one) with the core
// protocol's GetImage on the root window. A benchmark polls the screen many
// times a second while a browser starts; starting a screenshot program for
// each look would cost more processor than the browser being timed on a
// two-core machine, and this costs one copy inside the X server.
import net from 'node:net';

const GET_IMAGE = 73;
const Z_PIXMAP = 2;

// Talks to the X server over its local socket, one request at a time.
export class XScreen {
  static async open(display) {
    const number = String(display).replace(/^:/, '').split('.')[0];
    const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
    const screen = new XScreen(socket);
    // Byte order 'l' (least significant first), protocol 11.0, no
    // authorisation: Xvfb started without -auth lets local clients in.
    const hello = Buffer.alloc(12);
    hello.write('l', 0, 'latin1');
    hello.writeUInt16LE(11, 2);
    socket.write(hello);
    const head = await screen.#read(8);
    if (head[0] !== 1) {
      const reason = (await screen.#read(head.readUInt16LE(6) * 4)).toString('latin1', 0, head[1]);
      socket.destroy();
      throw new Error(`the X server at ${display} refused the connection: ${reason}`);
    }
    screen.#parseSetup(await screen.#read(head.readUInt16LE(6) * 4));
    return screen;
  }

  #socket;
  #chunks = [];
  #buffered = 0;
  #waiting = null;

  constructor(socket) {
    this.#socket = socket;
    socket.on('data', (chunk) => {
      this.#chunks.push(chunk);
      this.#buffered += chunk.length;
      this.#wake();
    });
    socket.on('error', (error) => { this.failure = error; this.#wake(); });
    socket.on('close', () => { this.failure ??= new Error('the X server closed the connection'); this.#wake(); });
  }

  // The fixed part of the connection reply: the first screen's root window,
  // its size and how a 24-bit pixel is laid out.
  #parseSetup(setup) {
    const vendorLength = setup.readUInt16LE(16);
    const formatCount = setup[21];
    if (setup[22] !== 0) throw new Error('the X server sends images most significant byte first');
    let offset = 32 + Math.ceil(vendorLength / 4) * 4;
    const formats = [];
    for (let i = 0; i < formatCount; i++, offset += 8) formats.push({ depth: setup[offset], bitsPerPixel: setup[offset + 1] });
    this.root = setup.readUInt32LE(offset);
    this.width = setup.readUInt16LE(offset + 20);
    this.height = setup.readUInt16LE(offset + 22);
    const depth = setup[offset + 38];
    if (depth !== 24 || formats.find((f) => f.depth === depth)?.bitsPerPixel !== 32) {
      throw new Error(`the X screen has depth ${depth}; this reader knows 24-bit pixels stored in 32 bits`);
    }
  }

  #wake() {
    const waiting = this.#waiting;
    this.#waiting = null;
    waiting?.();
  }

  async #read(length) {
    while (this.#buffered < length) {
      if (this.failure) throw this.failure;
      await new Promise((resolve) => { this.#waiting = resolve; });
    }
    const all = this.#chunks.length === 1 ? this.#chunks[0] : Buffer.concat(this.#chunks);
    const taken = all.subarray(0, length);
    const rest = all.subarray(length);
    this.#chunks = rest.length ? [rest] : [];
    this.#buffered = rest.length;
    return taken;
  }

  // The screen's pixels in a rectangle (the whole screen by default), as
  // blue, green, red, unused bytes per pixel, row after row.
  async grab({ x = 0, y = 0, width = this.width, height = this.height } = {}) {
    const request = Buffer.alloc(20);
    request[0] = GET_IMAGE;
    request[1] = Z_PIXMAP;
    request.writeUInt16LE(5, 2);
    request.writeUInt32LE(this.root, 4);
    request.writeInt16LE(x, 8);
    request.writeInt16LE(y, 10);
    request.writeUInt16LE(width, 12);
    request.writeUInt16LE(height, 14);
    request.writeUInt32LE(0xffffffff, 16);
    this.#socket.write(request);
    const head = await this.#read(32);
    if (head[0] === 0) throw new Error(`GetImage failed with X error ${head[1]}`);
    // Copied: the buffer under it is reused for later replies.
    return { width, height, pixels: Buffer.from(await this.#read(head.readUInt32LE(4) * 4)) };
  }

  close() {
    this.#socket.destroy();
  }
}
