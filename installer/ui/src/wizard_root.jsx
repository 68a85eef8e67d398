// The page's root component: draws the controller's current screen and redraws at every update,
// with the page's status region after it. After each drawing it tells the focus keeper, when it is
// given one, which screen it drew (a blocker replaced by another counting as a screen of its own)
// with the controller's run record, and the announcer, when it is given one, what it drew; what the
// announcer has to say goes into the status region, and so does what a screen announces itself.
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { blockerKey } from './blocked_screen.jsx';
import { asGates, asRecord, normaliseScreen } from './documents.js';
import { StatusRegion } from './status_region.jsx';
import { SCREEN_COMPONENTS } from './screen_components.jsx';

// What the focus keeper takes for one screen: its kind, and for the blocked screen the blocker too.
const screenIdentity = (screen) => (screen.kind === 'blocked' ? `blocked ${blockerKey(screen)}` : screen.kind);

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
  const announce = (text) => setAnnouncement((previous) => ({ text, serial: previous.serial + 1 }));
  useLayoutEffect(() => {
    if (focusKeeper !== null) focusKeeper.drawn(screenIdentity(screen), snapshot.run);
    const said = announcer === null ? null : announcer.drawn(snapshot, screen.kind, screen.phase);
    if (said !== null) announce(said);
  });
  const wizard = {
    ...snapshot,
    ...controller.operations,
    gates: asGates(asRecord(snapshot.workerState).gates),
    announce,
  };
  return (
    <>
      {SCREEN_COMPONENTS[screen.kind](screen, wizard)}
      <StatusRegion announcement={announcement} />
    </>
  );
}
