// Entry of the page's module script: wires the services to the native bridge and mounts the root
// component into #root, once, with the focus keeper and the announcer following the presses and
// the focus there.
import { render } from 'preact';
import { LINK_ALLOW_REGEX } from '@installer/link-allow-pattern';
import { createAnnouncer } from './announcements.js';
import { invoke, openChannel } from './bridge.js';
import { createWizardController } from './controller.js';
import { createFocusKeeper, documentPage, followFocus } from './focus_keeper.js';
import { TITLE_ID } from './heading.jsx';
import { createPageServices } from './services.js';
import { createWorkerRunner } from './worker_runs.js';
import { WizardRoot } from './wizard_root.jsx';

const services = createPageServices({ invoke, linkAllowRegex: LINK_ALLOW_REGEX });
const runWorker = createWorkerRunner({ invoke, openChannel, homeFolder: services.homeFolder });
const controller = createWizardController({ services, runWorker });
const root = document.getElementById('root');
const focusKeeper = createFocusKeeper(documentPage(document, root, TITLE_ID));
const announcer = createAnnouncer();
// The controller notes each press, so that the run it starts knows its control.
const pressNoter = { pressed: (button) => controller.pressed({ element: button, label: button.textContent }) };
followFocus(root, pressNoter, focusKeeper, announcer);

render(<WizardRoot controller={controller} focusKeeper={focusKeeper} announcer={announcer} />, root);
