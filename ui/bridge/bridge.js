// The page's side of the window bridge. The shell's script (world.js) lives
// in an isolated world that page scripts cannot reach; the two sides talk
// through DOM events whose detail is text: calls are JSON, and each message
// from the shell is JSON or terminal output. Output comes from the shell's
// web-process extension as { channel, bytes } (the bytes a Uint8Array), or,
// where the web process lacks it, as the text "d<channel>:<base64>".
//
//   invoke(cmd, args)        -> Promise of the command's answer; rejects with the error value
//   new Channel(onmessage)   -> pass as an argument; its JSON form is "__CHANNEL__:<id>";
//                               terminal output reaches it as { type: 'data', bytes: Uint8Array }
//   listen(event, cb)        -> Promise of an unlisten function; cb gets { event, payload }
//   openFileDialog(options)  -> Promise of a path, a list of paths, or null when cancelled
//   saveTextFile(options)    -> Promise of the path the user saved a text to, or null
//   reportBacklog(ch, bytes) -> output of one channel the page holds undrawn (flow control; no answer)
//   releaseOutput(bytes)     -> a terminal has taken in output it was handed; its array may carry more
//   deliveringChannel()      -> the channel whose message is being handed out right now, or null
//   appWindow.*              -> the window operations of the main window

const CALL = 'brackwen:call';
const MESSAGE = 'brackwen:message';
const OUTPUT_ARRAY = 'brackwen:output-array';
const DATA = 100; // 'd'

let nextCallId = 1;
let nextChannelId = 1;
const pending = new Map();
const channels = new Map();
const listeners = new Map();
let delivering = null;

function receive(text) {
  if (text.charCodeAt(0) === DATA) {
    // Terminal output travels as base64; the channel gets its bytes.
    const colon = text.indexOf(':');
    const id = Number(text.slice(1, colon));
    if (channels.has(id)) receiveBytes(id, decodeBase64(text.slice(colon + 1)));
    return;
  }
  const m = JSON.parse(text);
  if (m.kind === 'answer') {
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.value);
    else call.reject(m.value);
  } else if (m.kind === 'channel') {
    const channel = channels.get(m.id);
    if (channel) toChannel(channel, m.message);
  } else if (m.kind === 'event') {
    for (const cb of [...(listeners.get(m.event) ?? [])]) cb({ event: m.event, payload: m.payload });
  }
}

function toChannel(channel, message) {
  delivering = channel.id;
  try {
    channel.onmessage(message);
  } finally {
    delivering = null;
  }
}

function receiveBytes(id, bytes) {
  const channel = channels.get(id);
  if (channel) toChannel(channel, { type: 'data', bytes });
}

// Guarded so that the module also loads where there is no page.
globalThis.document?.addEventListener(MESSAGE, (e) => {
  const detail = e.detail;
  if (typeof detail === 'string') receive(detail);
  else if (detail && typeof detail.channel === 'number' && detail.bytes instanceof Uint8Array)
    receiveBytes(detail.channel, detail.bytes);
});

// Arrays for the extension's output, lent and taken back: a fresh array per
// piece costs the page an allocation, a zero-fill and, later, a collection,
// at tens of pieces a second while a command floods the terminal. Only a
// terminal that has taken the bytes in gives them back; an array never
// given back is simply collected.
const POOLED_FROM = 4 * 1024; // smaller pieces are cheap to make
const POOLED_UP_TO = 4 * 1024 * 1024;
const POOL_LIMIT = 8 * 1024 * 1024; // what the pool keeps while nothing floods
const freeBuffers = new Map(); // capacity -> buffers to lend
const lent = new WeakSet();
let pooledBytes = 0;

export function outputArray(size) {
  if (size < POOLED_FROM || size > POOLED_UP_TO) return new Uint8Array(size);
  let capacity = POOLED_FROM;
  while (capacity < size) capacity *= 2;
  let buffer = freeBuffers.get(capacity)?.pop();
  if (buffer) pooledBytes -= capacity;
  else buffer = new ArrayBuffer(capacity);
  lent.add(buffer);
  return new Uint8Array(buffer, 0, size);
}

export function releaseOutput(bytes) {
  const buffer = bytes?.buffer;
  // Not lent, or already back: never lend one buffer twice.
  if (!lent.has(buffer)) return;
  lent.delete(buffer);
  if (pooledBytes + buffer.byteLength > POOL_LIMIT) return;
  pooledBytes += buffer.byteLength;
  if (!freeBuffers.has(buffer.byteLength)) freeBuffers.set(buffer.byteLength, []);
  freeBuffers.get(buffer.byteLength).push(buffer);
}

globalThis.document?.addEventListener(OUTPUT_ARRAY, (e) => {
  const detail = e.detail;
  if (detail && Number.isSafeInteger(detail.size) && detail.size >= 0) detail.bytes = outputArray(detail.size);
});

export function deliveringChannel() {
  return delivering;
}

export function decodeBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function send(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pending.set(id, { resolve, reject });
    let detail;
    try {
      detail = JSON.stringify({ id, cmd, args: args ?? {} });
    } catch (err) {
      pending.delete(id);
      reject(String(err));
      return;
    }
    document.dispatchEvent(new CustomEvent(CALL, { detail }));
  });
}

export function invoke(cmd, args = {}) {
  return send(cmd, args);
}

export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
  }

  // Stops delivery to this channel; later messages for it are dropped.
  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

export async function listen(event, cb) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (e) => cb(e);
  listeners.get(event).add(entry);
  return () => {
    listeners.get(event)?.delete(entry);
  };
}

// options: { title?, multiple?, directory?, defaultPath?, filters?: [{ name, extensions: ['pem', ...] }] }
export function openFileDialog(options = {}) {
  return send('plugin:dialog|open', options);
}

// Tells the window shell how much output of one channel the page's terminal
// holds undrawn; above its limit that channel's session holds back until a
// smaller figure comes. No answer. A new page starts with nothing held.
export function reportBacklog(channel, bytes) {
  const args = { channel, bytes: Math.max(0, Math.floor(bytes)) };
  const detail = JSON.stringify({ id: 0, cmd: 'plugin:page|backlog', args });
  globalThis.document?.dispatchEvent(new CustomEvent(CALL, { detail }));
}

// options: { defaultName, text } -> Promise of the saved path, or null when cancelled
export function saveTextFile(options) {
  return send('plugin:dialog|save', options);
}

const windowOp = (op, args) => send(`plugin:window|${op}`, args);

export const appWindow = {
  close: () => windowOp('close'),
  minimize: () => windowOp('minimize'),
  toggleMaximize: () => windowOp('toggle_maximize'),
  startDragging: () => windowOp('start_dragging'),
  show: () => windowOp('show'),
  setFocus: () => windowOp('set_focus'),
  isFullscreen: () => windowOp('is_fullscreen'),
  setFullscreen: (fullscreen) => windowOp('set_fullscreen', { fullscreen }),
  isMaximized: () => windowOp('is_maximized'),
};
