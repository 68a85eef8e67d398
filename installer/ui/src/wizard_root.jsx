// The page's root component: draws the controller's current screen and redraws at every update,
// with the page's status region after it. After each drawing it tells the focus keeper, when it is
// given one, which screen it drew with the controller's run record, and the announcer, when it is
// given one, what it drew; what the announcer has to say goes into the status region.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { asGates, asRecord, normaliseScreen } from './documents.js';
import { StatusRegion } from './status_region.jsx';
import { SCREEN_COMPONENTS } from './screen_components.jsx';

export function WizardRoot({ controller, focusKeeper = null, announcer = null }) {
  const [snapshot, setSnapshot] = useState(() => controller.snapshot());
  const [announcement, setAnnouncement] = useState({ text: '', serial: 0 });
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
    if (focusKeeper !== null) focusKeeper.drawn(screen.kind, snapshot.run);
    const said = announcer === null ? null : announcer.drawn(snapshot, screen.kind, screen.phase);
    if (said !== null) setAnnouncement((previous) => ({ text: said, serial: previous.serial + 1 }));
  });
  const wizard = {
    ...snapshot,
    ...controller.operations,
    gates: asGates(asRecord(snapshot.workerState).gates),
  };
  return (
    <>
      {SCREEN_COMPONENTS[screen.kind](screen, wizard)}
      <StatusRegion announcement={announcement} />
    </>
  );
}
