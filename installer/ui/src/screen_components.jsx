// Which component draws each kind of screen. Each entry gets the normalised screen record, whose
// fields (those of its kind only) go on as inputs of the same names, and the wizard inputs: the
// controller's snapshot values (workerState, agentStackState, topologyStatus, log, screenLog, busy,
// run, keyStatus, chosenMode), `gates` (the worker state's gates, normalised), and the operations
// startInstall, rescan, runWorkerAction, refreshKeyStatus, openAllowedLink, chooseMode, clearMode,
// and announce(text), which has the status region say the text.
import { ANNOUNCEMENTS } from './announcements.js';
import { BlockedScreen, blockerKey } from './blocked_screen.jsx';
import { CompletionScreen } from './completion_screen.jsx';
import { InterruptedScreen } from './interrupted_screen.jsx';
import { ModeScreen } from './mode_screen.jsx';
import { RunningScreen } from './running_screen.jsx';
import { WelcomeScreen } from './welcome_screen.jsx';

export const SCREEN_COMPONENTS = {
  mode: (screen, wizard) => <ModeScreen onChoose={wizard.chooseMode} />,
  welcome: (screen, wizard) => (
    <WelcomeScreen
      mode={screen.mode}
      gates={wizard.gates}
      busy={wizard.busy}
      run={wizard.run}
      log={wizard.screenLog}
      onStart={() => wizard.startInstall()}
      onRescan={() => wizard.rescan()}
      onBack={() => wizard.clearMode()}
    />
  ),
  running: (screen, wizard) => (
    <RunningScreen {...screen} log={wizard.log} gates={wizard.gates} />
  ),
  interrupted: (screen, wizard) => (
    <InterruptedScreen
      resumeCommand={screen.resumeCommand}
      busy={wizard.busy}
      run={wizard.run}
      onResume={() => wizard.startInstall(screen.resumeArgs)}
    />
  ),
  blocked: (screen, wizard) => (
    <BlockedScreen
      key={blockerKey(screen)}
      {...screen}
      gates={wizard.gates}
      onCheckAgain={() => wizard.rescan()}
      onOpen={(url) => wizard.openAllowedLink(url)}
      onCopied={(done) => wizard.announce(done ? ANNOUNCEMENTS.commandCopied() : ANNOUNCEMENTS.copyFailed())}
    />
  ),
  complete: (screen, wizard) => (
    <CompletionScreen
      {...screen}
      sidecar={wizard.agentStackState}
      status={wizard.keyStatus}
      topo={wizard.topologyStatus}
      busy={wizard.busy}
      run={wizard.run}
      onOpen={(url) => wizard.openAllowedLink(url)}
      onRunPellam={() => wizard.runWorkerAction('--pellam-stack')}
      onRunComposio={() => wizard.runWorkerAction('--composio')}
      onUpdatePellam={() => wizard.runWorkerAction('--pellam-stack --update')}
      onRunWorker={(flags) => wizard.runWorkerAction(flags)}
      onRefreshStatus={() => wizard.refreshKeyStatus()}
    />
  ),
};
