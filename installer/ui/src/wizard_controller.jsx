// The page's root component. It draws the heading until the screens of the wizard take its place.
import { Heading } from './heading.jsx';

export function WizardController() {
  return (
    <main>
      <Heading />
    </main>
  );
}
