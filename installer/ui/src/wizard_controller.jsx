// The page's root component: draws the controller's current screen and redraws at every update.
// After each drawing it tells the focus keeper, when it is given one, which screen it drew.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { asGates, asRecord, normaliseScreen } from './documents.js';
import { VIEWS } from './views.jsx';

export function WizardController({ controller, focusKeeper = null }) {
  const [snapshot, setSnapshot] = useState(() => controller.snapshot());
  useEffect(() => {
    const unsubscribe = controller.subscribe(setSnapshot);
    controller.start();
    return () => {
      unsubscribe();
      controller.stop();
    };
  }, [controller]);
  const screen = normaliseScreen(snapshot.screen);
  useLayoutEffect(() => {
    if (focusKeeper !== null) focusKeeper.drawn(screen.kind, snapshot.busy);
  });
  const view = { ...snapshot, ...controller.operations, gates: asGates(asRecord(snapshot.workerState).gates) };
  return VIEWS[screen.kind](screen, view);
}
