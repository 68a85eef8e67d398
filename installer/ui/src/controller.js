// The wizard's state and everything that changes it, without any DOM: the poll of the worker's
// documents, the choice of the screen, the runs of the worker, the log and the screen record.
// Values live here and are read synchronously, so that two quick clicks see the busy flag that
// the first one set; the view draws from the snapshot handed to its listener at every update.
import { terminalCommand, workerArgs } from './worker_runs.js';

export const POLL_INTERVAL_MS = 1500;
export const LOG_KEEP_LINES = 400;
export const DEFAULT_BLOCKED_COMMAND =
  'bash ~/.qvor-core/download/bootstrap.sh --profile tessel-core --install-tools';
export const DEFAULT_BLOCKED_ID = 'unknown';
export const DEFAULT_BLOCKED_LABEL = 'Retry the installer';
export const SESSION_ID = 'v2';

export const INSTALL_FAILURE_HEADER = 'INSTALL FAILED TO START: ';
export const INSTALL_FAILURE_ADVICE = Object.freeze([
  'This is an installer bug, not a problem with your Mac.',
  'Please generate and send the audit report \u2014 open Terminal and run:',
  'bash ~/.qvor-core/download/bootstrap.sh --report',
]);
export const ACTION_FAILURE_HEADER = 'spawn failed: ';

export function interruptedScreen(state) {
  const resumeArgs = workerArgs('repair', state);
  return { kind: 'interrupted', resumeCommand: terminalCommand(resumeArgs), resumeArgs };
}

function runningScreen(state) {
  return { kind: 'running', phase: state.phase, lastUpdate: state.updatedAt };
}

function blockedScreen(state) {
  const action = state.nextAction ?? {};
  return {
    kind: 'blocked',
    id: state.blockedBy ?? DEFAULT_BLOCKED_ID,
    headline: state.headline,
    message: state.message,
    command: action.command ?? DEFAULT_BLOCKED_COMMAND,
    label: action.label ?? DEFAULT_BLOCKED_LABEL,
  };
}

// The one screen for a worker state (or none), the liveness view and the chosen mode.
export function chooseScreen(state, liveness, options) {
  const modeChosen = options ? options.modeChosen ?? null : null;
  const ownChildAlive = liveness.ownsChildHandle && liveness.childAlive === true;
  if (!state || (state.status === 'running' && state.phase === 'scan' && !ownChildAlive)) {
    return modeChosen ? { kind: 'welcome', mode: modeChosen } : { kind: 'mode' };
  }
  if (state.status === 'complete') {
    return { kind: 'complete', proofFiles: state.proofFiles, browserUrl: state.browserUrl };
  }
  if (state.status === 'blocked') return blockedScreen(state);
  if (liveness.ownsChildHandle) {
    return liveness.childAlive === true ? runningScreen(state) : interruptedScreen(state);
  }
  return liveness.isAlive(state.workerPid, state.workerBootTime) ? runningScreen(state) : interruptedScreen(state);
}

// The key-status report in a run's lines: from the first line that begins with "{" once trimmed
// to the last line, joined with line feeds. Null when there is no such line or no valid document.
export function parseKeyStatus(lines) {
  const first = lines.findIndex((line) => line.trim().startsWith('{'));
  if (first < 0) return null;
  try {
    return JSON.parse(lines.slice(first).join('\n'));
  } catch {
    return null;
  }
}

function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// services: the page services; runWorker: starts a run; timer: { setInterval, clearInterval }.
export function createWizardController({ services, runWorker, timer = globalThis }) {
  // Displayed values: storing one updates the view.
  let workerState = null;
  let agentStackState = null;
  let topologyStatus = null;
  let lastLivenessAnswer = false;
  let log = [];
  let busy = false;
  let keyStatus = null;
  let chosenMode = null;
  // References, read at the next update: changing them updates nothing.
  let childHandle = null;
  let childAlive; // undefined (not set), true or false

  const listeners = new Set();
  let current = null;
  let lastRecordedKind = null;
  let interval = null;

  // Overlapping polls land in any order: each slot keeps what the latest-started poll stored.
  let pollsStarted = 0;
  const storedByPoll = { workerState: 0, agentStackState: 0, topologyStatus: 0, liveness: 0 };

  function livenessView() {
    return {
      isAlive: () => lastLivenessAnswer,
      ownsChildHandle: childHandle !== null || childAlive !== undefined,
      childAlive,
    };
  }

  function snapshot() {
    return {
      screen: chooseScreen(workerState, livenessView(), { modeChosen: chosenMode }),
      workerState,
      agentStackState,
      topologyStatus,
      lastLivenessAnswer,
      log,
      busy,
      keyStatus,
      chosenMode,
    };
  }

  function update() {
    current = snapshot();
    const kind = current.screen.kind;
    if (kind !== lastRecordedKind) {
      lastRecordedKind = kind;
      services.writeWizardUi({ lastScreen: kind, sessionId: SESSION_ID });
    }
    for (const listener of listeners) listener(current);
  }

  function storeDocument(slot, poll, value, previous, assign) {
    if (storedByPoll[slot] > poll) return;
    storedByPoll[slot] = poll;
    assign(value);
    // A document read is a change every time; absent after absent is none.
    if (value !== null || previous !== null) update();
  }

  async function pollState() {
    const poll = ++pollsStarted;
    const state = await services.readWorkerState();
    storeDocument('workerState', poll, state, workerState, (value) => (workerState = value));
    const stack = await services.readAgentStackState();
    storeDocument('agentStackState', poll, stack, agentStackState, (value) => (agentStackState = value));
    const topology = await services.readTopologyStatus();
    storeDocument('topologyStatus', poll, topology, topologyStatus, (value) => (topologyStatus = value));
    if (state && state.status === 'running' && childHandle === null) {
      const alive = await services.queryWorkerAlive(state.workerPid, state.workerBootTime);
      if (storedByPoll.liveness > poll) return;
      storedByPoll.liveness = poll;
      if (alive !== lastLivenessAnswer) {
        lastLivenessAnswer = alive;
        update();
      }
    }
  }

  function appendOutputLine(line) {
    log = [...log.slice(-LOG_KEEP_LINES), line];
    update();
  }

  async function startInstall(args) {
    if (busy) return;
    busy = true;
    log = [];
    update();
    let run;
    try {
      run = await runWorker(args ?? workerArgs(chosenMode ?? 'repair', workerState));
    } catch (error) {
      log = [...log, INSTALL_FAILURE_HEADER + failureText(error), ...INSTALL_FAILURE_ADVICE];
      busy = false;
      update();
      return;
    }
    childHandle = run;
    childAlive = true;
    run.onLine(appendOutputLine);
    run.onExit(() => {
      childAlive = false;
      childHandle = null;
      busy = false;
      update();
      pollState();
    });
  }

  async function refreshKeyStatus() {
    if (busy) return;
    busy = true;
    update();
    let run;
    try {
      run = await runWorker(['--keys-status']);
    } catch {
      busy = false;
      update();
      return;
    }
    const lines = [];
    run.onLine((line) => lines.push(line));
    run.onExit(() => {
      busy = false;
      const report = parseKeyStatus(lines);
      if (report !== null) keyStatus = report;
      update();
    });
  }

  async function runWorkerAction(flags) {
    if (busy) return;
    busy = true;
    update();
    let run;
    try {
      run = await runWorker(String(flags).split(' '));
    } catch (error) {
      log = [...log, ACTION_FAILURE_HEADER + failureText(error)];
      busy = false;
      update();
      return;
    }
    childAlive = true;
    run.onLine(appendOutputLine);
    run.onExit(() => {
      childAlive = false;
      busy = false;
      update();
      pollState();
    });
  }

  async function rescan() {
    let run;
    try {
      run = await runWorker(['--scan']);
    } catch {
      pollState();
      return;
    }
    run.onExit(() => pollState());
  }

  function chooseMode(mode) {
    chosenMode = mode;
    update();
  }

  function clearMode() {
    chosenMode = null;
    update();
  }

  // Started without waiting; the result and any failure are left alone.
  function openAllowedLink(url) {
    services.openAllowedLink(url).catch(() => {});
  }

  current = snapshot();

  return {
    // The values of the latest update (the start values before the first one).
    snapshot: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Polls at once and then every POLL_INTERVAL_MS, and records the first screen.
    start() {
      if (interval !== null) return;
      pollState();
      interval = timer.setInterval(pollState, POLL_INTERVAL_MS);
      update();
    },
    stop() {
      if (interval !== null) timer.clearInterval(interval);
      interval = null;
    },
    pollState,
    operations: {
      startInstall,
      refreshKeyStatus,
      runWorkerAction,
      rescan,
      chooseMode,
      clearMode,
      openAllowedLink,
    },
  };
}
