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

// Where the page's run is: its worker is being started, the worker lives, it has exited, or it
// could not be started.
export const RUN_STAGES = Object.freeze({
  STARTING: 'starting',
  RUNNING: 'running',
  ENDED: 'ended',
  FAILED: 'failed',
});

// What a run does, and what it means for the rest of the page: whether the screen follows its worker
// while it lives (the page's claim on it), whether a poll follows its end, whether its output goes
// to the log (which an install clears first), and which lines say that it could not start.
const RUN_ACTIONS = Object.freeze({
  install: {
    claimsWorker: true,
    pollsAtEnd: true,
    logsOutput: true,
    clearsLog: true,
    failureLines: (text) => [INSTALL_FAILURE_HEADER + text, ...INSTALL_FAILURE_ADVICE],
  },
  'key-status': {
    claimsWorker: false,
    pollsAtEnd: false,
    logsOutput: false,
    clearsLog: false,
    failureLines: (text) => [ACTION_FAILURE_HEADER + text],
  },
  'worker-action': {
    claimsWorker: true,
    pollsAtEnd: true,
    logsOutput: true,
    clearsLog: false,
    failureLines: (text) => [ACTION_FAILURE_HEADER + text],
  },
});

// Whether the run (a run record, or null) is starting or running: the page is busy.
export const isRunActive = (run) =>
  run !== null && (run.stage === RUN_STAGES.STARTING || run.stage === RUN_STAGES.RUNNING);

// services: the page services; runWorker: starts a run; timer: { setInterval, clearInterval }.
export function createWizardController({ services, runWorker, timer = globalThis }) {
  // Displayed values: storing one updates the view.
  let workerState = null;
  let agentStackState = null;
  let topologyStatus = null;
  let lastLivenessAnswer = false;
  let log = [];
  let keyStatus = null;
  let chosenMode = null;
  // The page's latest run, or null before the first: { serial, action, args, control, stage,
  // failureLines, exitCode, worker }. `control` is what the page noted of the press that started
  // it (null when none came first); `worker` is the WorkerRun while the worker it started lives.
  // Replaced whole at each change, so that a drawing can tell one state of it from the next.
  let run = null;
  // The press that the next run takes as its control.
  let pressedControl = null;
  let runsStarted = 0;
  // Lines ever appended to the log, and their count when the screen on show was first drawn.
  let linesAppended = 0;
  let screenLogMark = 0;

  const listeners = new Set();
  let current = null;
  let shownKind = null;
  let lastRecordedKind = null;
  let interval = null;

  // One poll at a time: a tick that comes while one is under way is let go, and a poll asked for
  // by a run's end or a re-scan runs once the one under way has ended, so that it reads what the
  // worker wrote last.
  let polling = null;
  let pollWanted = false;

  // The page follows its own worker while it lives; once it has ended, the page's claim ends with
  // it and the state file and the liveness answer decide, as for a worker started elsewhere.
  const ownWorkerLives = () => run !== null && run.worker !== null && RUN_ACTIONS[run.action].claimsWorker;

  function livenessView() {
    const owned = ownWorkerLives();
    return { isAlive: () => lastLivenessAnswer, ownsChildHandle: owned, childAlive: owned ? true : undefined };
  }

  // The lines of the log that came while the screen on show has been up: what was appended before
  // was shown (and said) then, and a drawing of the screen anew does not add it again.
  function screenLog() {
    const fresh = Math.min(linesAppended - screenLogMark, log.length);
    return fresh === log.length ? log : log.slice(log.length - fresh);
  }

  function snapshot(screen) {
    return {
      screen,
      workerState,
      agentStackState,
      topologyStatus,
      lastLivenessAnswer,
      log,
      screenLog: screenLog(),
      busy: isRunActive(run),
      run,
      keyStatus,
      chosenMode,
    };
  }

  const currentScreen = () => chooseScreen(workerState, livenessView(), { modeChosen: chosenMode });

  function update() {
    const screen = currentScreen();
    if (screen.kind !== shownKind) {
      shownKind = screen.kind;
      screenLogMark = linesAppended;
    }
    current = snapshot(screen);
    if (screen.kind !== lastRecordedKind) {
      lastRecordedKind = screen.kind;
      services.writeWizardUi({ lastScreen: screen.kind, sessionId: SESSION_ID });
    }
    for (const listener of listeners) listener(current);
  }

  function storeDocument(value, previous, assign) {
    assign(value);
    // A document read is a change every time; absent after absent is none.
    if (value !== null || previous !== null) update();
  }

  async function readDocuments() {
    const state = await services.readWorkerState();
    storeDocument(state, workerState, (value) => (workerState = value));
    const stack = await services.readAgentStackState();
    storeDocument(stack, agentStackState, (value) => (agentStackState = value));
    const topology = await services.readTopologyStatus();
    storeDocument(topology, topologyStatus, (value) => (topologyStatus = value));
    if (state && state.status === 'running' && !ownWorkerLives()) {
      const alive = await services.queryWorkerAlive(state.workerPid, state.workerBootTime);
      if (alive !== lastLivenessAnswer) {
        lastLivenessAnswer = alive;
        update();
      }
    }
  }

  // Completes once a poll has read the documents after this call; the timer's tick passes
  // `fromTimer`, and it reads nothing while a poll is under way.
  function pollState({ fromTimer = false } = {}) {
    if (polling !== null) {
      if (fromTimer) return polling;
      pollWanted = true;
      return polling;
    }
    polling = (async () => {
      do {
        pollWanted = false;
        try {
          await readDocuments();
        } catch {
          // The readers turn their failures into none; anything else waits for the next poll.
        }
      } while (pollWanted);
      polling = null;
    })();
    return polling;
  }

  function appendOutputLine(line) {
    log = [...log.slice(-LOG_KEEP_LINES), line];
    linesAppended += 1;
    update();
  }

  function setRun(members) {
    run = Object.freeze({ ...run, ...members });
  }

  // One run of the worker for `action` with these arguments, from its start to its end: the only
  // place that writes the run record. `onLine` gets each output line; `onEnd` runs at the exit,
  // before the update that shows it.
  async function startRun(action, args, { onLine = () => {}, onEnd = () => {} } = {}) {
    if (isRunActive(run)) return;
    const kind = RUN_ACTIONS[action];
    const control = pressedControl;
    pressedControl = null;
    runsStarted += 1;
    run = null;
    setRun({
      serial: runsStarted,
      action,
      args,
      control,
      stage: RUN_STAGES.STARTING,
      failureLines: [],
      exitCode: undefined,
      worker: null,
    });
    if (kind.clearsLog) log = [];
    update();
    let worker;
    try {
      worker = await runWorker(args);
    } catch (error) {
      setRun({ stage: RUN_STAGES.FAILED, failureLines: Object.freeze(kind.failureLines(failureText(error))) });
      update();
      return;
    }
    setRun({ stage: RUN_STAGES.RUNNING, worker });
    update();
    worker.onLine((line) => {
      onLine(line);
      if (kind.logsOutput) appendOutputLine(line);
    });
    worker.onExit((code) => {
      setRun({ stage: RUN_STAGES.ENDED, exitCode: code, worker: null });
      onEnd();
      update();
      if (kind.pollsAtEnd) pollState();
    });
  }

  // args: the worker arguments, or none for those of the chosen mode and the stored state.
  function startInstall(args) {
    return startRun('install', args ?? workerArgs(chosenMode ?? 'repair', workerState));
  }

  function refreshKeyStatus() {
    const lines = [];
    return startRun('key-status', ['--keys-status'], {
      onLine: (line) => lines.push(line),
      onEnd: () => {
        const report = parseKeyStatus(lines);
        if (report !== null) keyStatus = report;
      },
    });
  }

  function runWorkerAction(flags) {
    return startRun('worker-action', String(flags).split(' '));
  }

  async function rescan() {
    let scan;
    try {
      scan = await runWorker(['--scan']);
    } catch {
      pollState();
      return;
    }
    scan.onExit(() => pollState());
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

  const firstScreen = currentScreen();
  shownKind = firstScreen.kind;
  current = snapshot(firstScreen);

  return {
    // The values of the latest update (the start values before the first one).
    snapshot: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Polls at once and then every POLL_INTERVAL_MS (a tick while a poll reads is let go), and
    // records the first screen.
    start() {
      if (interval !== null) return;
      pollState();
      interval = timer.setInterval(() => pollState({ fromTimer: true }), POLL_INTERVAL_MS);
      update();
    },
    stop() {
      if (interval !== null) timer.clearInterval(interval);
      interval = null;
    },
    pollState: () => pollState(),
    // A control was pressed: the run it starts, if any, is told as started from it.
    pressed(control) {
      pressedControl = control;
    },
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
