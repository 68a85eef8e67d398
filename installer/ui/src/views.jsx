// Which component draws each kind of screen. Each entry gets the normalised screen record, whose
// fields (those of its kind only) go on as inputs of the same names, and the view: the controller's
// snapshot values (workerState, agentStackState, topologyStatus, log, busy, keyStatus, chosenMode),
// `gates` (the worker state's gates, normalised), `runOrigin` (the element of the button that
// started the run in progress, or null), and the operations startInstall, rescan,
// runWorkerAction, refreshKeyStatus, openAllowedLink, chooseMode, clearMode, and announce(text),
// which has the status region say the text.
import { ANNOUNCEMENTS } from './announcements.js';
import { BlockedScreen, blockerKey } from './blocked_screen.jsx';
import { CompleteView } from './complete_view.jsx';
import { InterruptedScreen } from './interrupted_screen.jsx';
import { ModeScreen } from './mode_screen.jsx';
import { RunningScreen } from './running_screen.jsx';
import { WelcomeScreen } from './welcome_screen.jsx';

export const VIEWS = {
  mode: (screen, view) => <ModeScreen onChoose={view.chooseMode} />,
  welcome: (screen, view) => (
    <WelcomeScreen
      mode={screen.mode}
      gates={view.gates}
      busy={view.busy}
      runOrigin={view.runOrigin}
      log={view.log}
      onStart={() => view.startInstall()}
      onRescan={() => view.rescan()}
      onBack={() => view.clearMode()}
    />
  ),
  running: (screen, view) => (
    <RunningScreen {...screen} log={view.log} gates={view.gates} />
  ),
  interrupted: (screen, view) => (
    <InterruptedScreen resumeCommand={screen.resumeCommand} onResume={() => view.startInstall(screen.resumeArgs)} />
  ),
  blocked: (screen, view) => (
    <BlockedScreen
      key={blockerKey(screen)}
      {...screen}
      gates={view.gates}
      onCheckAgain={() => view.rescan()}
      onOpen={(url) => view.openAllowedLink(url)}
      onCopied={(done) => view.announce(done ? ANNOUNCEMENTS.commandCopied() : ANNOUNCEMENTS.copyFailed())}
    />
  ),
  complete: (screen, view) => (
    <CompleteView
      {...screen}
      sidecar={view.agentStackState}
      status={view.keyStatus}
      topo={view.topologyStatus}
      busy={view.busy}
      runOrigin={view.runOrigin}
      onOpen={(url) => view.openAllowedLink(url)}
      onRunPellam={() => view.runWorkerAction('--pellam-stack')}
      onRunComposio={() => view.runWorkerAction('--composio')}
      onUpdatePellam={() => view.runWorkerAction('--pellam-stack --update')}
      onRunWorker={(flags) => view.runWorkerAction(flags)}
      onRefreshStatus={() => view.refreshKeyStatus()}
    />
  ),
};
