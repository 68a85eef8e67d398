// The page's client of the native bridge: every request is one message whose arguments travel as
// JSON text, and every request is answered exactly once, with a value or with a rejection text.
// Events of started commands arrive on channels: the native side queues them and wakes the page,
// and this client collects them while any channel is open, batch after batch without waiting while
// any are left. The native side holds a command back while too many wait, so collecting promptly
// is what keeps a worker going. File contents arrive compact and leave here as bytes.

const HANDLER_NAME = 'qvorIpc';
const CHANNEL_FETCH = 'channel|fetch';

function nativeHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers ? handlers[HANDLER_NAME] : undefined;
}

function rejectionText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const READ_TEXT_FILE = 'fs|read_text_file';

// The file service hands a file over as its text where the bytes are UTF-8, and in base64 where
// they are not; either way the caller gets the file's bytes, exactly as they lie on disk.
export function fileBytes(reply) {
  if (reply !== null && typeof reply === 'object') {
    if (typeof reply.text === 'string') return new TextEncoder().encode(reply.text);
    if (typeof reply.base64 === 'string') {
      const binary = atob(reply.base64);
      const bytes = new Uint8Array(binary.length);
      for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
      return bytes;
    }
  }
  throw 'the file service answered with no contents';
}

// Resolves with the command's reply; rejects with the native side's refusal text.
export function invoke(command, args = {}) {
  const reply = send(command, args);
  return command === READ_TEXT_FILE ? reply.then(fileBytes) : reply;
}

function send(command, args) {
  const handler = nativeHandler();
  if (!handler) return Promise.reject('native bridge unavailable');
  let message;
  try {
    message = JSON.stringify({ cmd: command, args });
  } catch (error) {
    return Promise.reject(rejectionText(error));
  }
  return handler.postMessage(message).catch((error) => {
    throw rejectionText(error);
  });
}

const WAKE_EVENT = 'tessel-channel';
const channels = new Map();
let collecting = false;
// Set by the native side's wake-up, cleared before every collecting request, so that a message
// that arrives between an empty answer and the wait is not missed.
let woken = false;
let wakeWaiter = null;

let listening = false;

// Listened for from the first channel on: no wake-up matters before a channel exists.
function listenForWakes() {
  if (listening) return;
  listening = true;
  document.addEventListener(WAKE_EVENT, () => {
    woken = true;
    if (wakeWaiter) {
      const resolve = wakeWaiter;
      wakeWaiter = null;
      resolve();
    }
  });
}

function nextWake() {
  if (woken) return Promise.resolve();
  return new Promise((resolve) => {
    wakeWaiter = resolve;
  });
}

async function collect() {
  if (collecting) return;
  collecting = true;
  while (channels.size > 0) {
    woken = false;
    let batch;
    try {
      batch = await invoke(CHANNEL_FETCH);
    } catch {
      break;
    }
    if (!Array.isArray(batch) || batch.length === 0) {
      await nextWake();
      continue;
    }
    for (const entry of batch) {
      const listener = entry && channels.get(entry.channel);
      if (listener) listener(entry.message);
    }
  }
  collecting = false;
}

// A channel receives, in order, the messages that the native side sends under its id.
export function openChannel(onMessage) {
  listenForWakes();
  const id = crypto.randomUUID();
  channels.set(id, onMessage);
  collect();
  return {
    id,
    close() {
      channels.delete(id);
    },
  };
}
