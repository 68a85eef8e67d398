// Entry of the page's module script: mounts the root component into #root, once.
import { render } from 'preact';
import { WizardController } from './wizard_controller.jsx';

render(<WizardController />, document.getElementById('root'));
