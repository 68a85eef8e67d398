// The page's services over the native bridge: the home directory and paths below it, text files,
// the worker's three documents and the page's own record, the worker liveness query and the link
// opener. Every failure here turns into one quiet result (absent, nothing or false); nothing is
// shown, logged, cached or retried.

import { asRecord } from './documents.js';

export const WORKER_STATE_PATH = '.qvor-core/state.json';
export const AGENT_STACK_STATE_PATH = '.qvor-core/pellam-state.json';
export const TOPOLOGY_STATUS_PATH = '.qvor-core/topology-status.json';
export const WIZARD_UI_PATH = '.qvor-core/wizard-ui.json';

export const WORKER_STATE_SCHEMA_VERSION = 2;

// The file service answers with a byte buffer or with a list of byte values. The decoder's
// defaults drop a leading byte-order mark and replace each malformed sequence with U+FFFD.
export function decodeUtf8(bytes) {
  let view;
  if (bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes)) {
    view = bytes;
  } else if (Array.isArray(bytes)) {
    view = Uint8Array.from(bytes);
  } else {
    throw new TypeError('the file service answered with no bytes');
  }
  return new TextDecoder('utf-8').decode(view);
}

// bridge: { invoke(command, args) }; linkAllowRegex: the anchored link allow-list.
export function createPageServices({ invoke, linkAllowRegex }) {
  function homeFolder() {
    return invoke('path|resolve_directory', { directory: 'home' });
  }

  // Resolved anew on every call: two requests, nothing cached.
  async function homePath(relative) {
    const home = await homeFolder();
    return invoke('path|join', { paths: [home, relative] });
  }

  async function readUtf8File(path) {
    return decodeUtf8(await invoke('fs|read_text_file', { path }));
  }

  async function writeUtf8File(path, content) {
    const bytes = new TextEncoder().encode(content);
    await invoke('fs|write_text_file', { path, contents: Array.from(bytes) });
  }

  // The parsed document, or null for a missing, unreadable or unparsable file and for JSON null.
  async function readDocument(relative) {
    try {
      return JSON.parse(await readUtf8File(await homePath(relative))) ?? null;
    } catch {
      return null;
    }
  }

  async function readWorkerState() {
    const state = await readDocument(WORKER_STATE_PATH);
    return asRecord(state).schemaVersion === WORKER_STATE_SCHEMA_VERSION ? state : null;
  }

  function readAgentStackState() {
    return readDocument(AGENT_STACK_STATE_PATH);
  }

  function readTopologyStatus() {
    return readDocument(TOPOLOGY_STATUS_PATH);
  }

  // Records are written one after another, each once the one before has completed, and a record
  // that is still waiting gives way to a newer one: the file ends on the latest record asked for.
  let pendingRecord = null;
  let writing = null;

  async function writeRecord(record) {
    try {
      const text = JSON.stringify({ lastScreen: record.lastScreen, sessionId: record.sessionId });
      await writeUtf8File(await homePath(WIZARD_UI_PATH), text);
    } catch {
      // The record is the page's own and nothing reads it back: a failed write changes nothing.
    }
  }

  async function drainRecords() {
    while (pendingRecord !== null) {
      const record = pendingRecord;
      pendingRecord = null;
      await writeRecord(record);
    }
    writing = null;
  }

  // Completes, never failing, once the records asked for so far have been written or superseded.
  function writeWizardUi(record) {
    pendingRecord = record;
    if (writing === null) writing = drainRecords();
    return writing;
  }

  // The two values are passed as read: a missing one is left out of the request, and the command
  // refuses what is not an integer of its range, which reads as not alive.
  async function queryWorkerAlive(pid, bootTime) {
    try {
      return (await invoke('is_pid_alive', { pid, bootTime })) === true;
    } catch {
      return false;
    }
  }

  function isAllowedLink(link) {
    return typeof link === 'string' && linkAllowRegex.test(link);
  }

  // False without a request for a link that is not allowed; a failed request reaches the caller.
  async function openAllowedLink(link) {
    if (!isAllowedLink(link)) return false;
    await invoke('shell|open', { url: link });
    return true;
  }

  return {
    homeFolder,
    homePath,
    readUtf8File,
    writeUtf8File,
    readWorkerState,
    readAgentStackState,
    readTopologyStatus,
    writeWizardUi,
    queryWorkerAlive,
    isAllowedLink,
    openAllowedLink,
  };
}
