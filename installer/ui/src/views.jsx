// Which component draws each kind of screen. Each entry gets the normalised screen record and the
// view: the controller's snapshot values (workerState, agentStackState, topologyStatus, log, busy,
// keyStatus, chosenMode), `gates` (the worker state's gates, normalised), and the operations
// startInstall, rescan, runWorkerAction, refreshKeyStatus, openAllowedLink, chooseMode, clearMode.
import { BlockedScreen } from './blocked_screen.jsx';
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
      log={view.log}
      onStart={() => view.startInstall()}
      onRescan={() => view.rescan()}
      onBack={() => view.clearMode()}
    />
  ),
  running: (screen, view) => (
    <RunningScreen phase={screen.phase} lastUpdate={screen.lastUpdate} log={view.log} gates={view.gates} />
  ),
  interrupted: (screen, view) => (
    <InterruptedScreen resumeCommand={screen.resumeCommand} onResume={() => view.startInstall(screen.resumeArgs)} />
  ),
  blocked: (screen, view) => (
    <BlockedScreen
      id={screen.id}
      headline={screen.headline}
      message={screen.message}
      command={screen.command}
      label={screen.label}
      gates={view.gates}
      onCheckAgain={() => view.rescan()}
      onOpen={(url) => view.openAllowedLink(url)}
    />
  ),
  // The completion screen and its panels take this place.
  complete: () => <main />,
};
