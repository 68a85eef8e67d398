// Where the keyboard focus goes as the wizard redraws. A new screen takes the focus to the heading
// that names it, so that a screen reader reads where the user now is. A worker run leaves the focus
// on the button that started it, which stays focusable while the run lasts (marked busy), so the
// keyboard and a screen reader stay where the user was; should that button be disabled after all,
// the focus waits on the screen's heading. When the run ends the focus stays on that button, or
// goes to an equal one drawn in its place; where the button no longer stands, it goes to the start
// of what replaced it: the first heading or control of the panel that held the button, else the
// screen's heading. The drawings that follow a run's end bring the documents the run wrote; where
// one of them turns that button into another, the button counts as gone. An element that a
// drawing takes away from under the focus hands it on likewise. Every move brings its element into
// view. The decisions take the page through a small interface, so that they run without a
// browser; documentPage gives that interface over the real document.
import { isRunActive } from './controller.js';
import { takesTabFocus } from './tab_stops.js';

// page: the page's elements and focus, with these members:
//   heading(): the heading that names the screen, or null;
//   active(): the element of the page that holds the focus, or null while the document holds it;
//   usable(element): the element is on the page and can take the focus;
//   describe(element): a record that names the element again after a drawing: { element, ... };
//   find(record): the element the record names, still reading as it did, that can take the focus,
//     or null;
//   entry(record): the first heading or control of the part of the page that held the element the
//     record names, where that part still stands, or null;
//   focus(element): gives it the focus and brings it into view.
//
// The run is the controller's run record, of which the keeper reads the serial, the stage and the
// control ({ element }, what the page noted of the press that started it, or null).
export function createFocusKeeper(page) {
  let drawnKind = null; // the kind of the latest drawing
  let pressed = null; // the button pressed last, named as it read at the press
  let lastFocused = null; // the element that took the focus last
  let run = null; // { serial, origin, parked, active }: the run's button and the heading that waits
  let returned = null; // the button given the focus back at a run's end, until the user moves on

  function toHeading() {
    const heading = page.heading();
    if (heading !== null) page.focus(heading);
    return heading;
  }

  // The named element, which it returns, else the start of what replaced it (null).
  function toRecordOrEntry(record) {
    const element = page.find(record);
    if (element === null) {
      const entry = page.entry(record);
      if (entry === null) toHeading();
      else page.focus(entry);
    } else if (page.active() !== element) {
      page.focus(element);
    }
    return element;
  }

  function screenChanged(record) {
    // A run on show as the screen changes is the new screen's no more: its end moves nothing.
    run = record === null ? null : { serial: record.serial, origin: null, parked: null, active: false };
    pressed = null;
    returned = null;
    toHeading();
  }

  function runStarted(record) {
    // Named as it read at the press: the drawing that shows the run may have relabelled it.
    const element = record.control.element;
    const origin = pressed !== null && pressed.element === element ? pressed : page.describe(element);
    pressed = null;
    run = { serial: record.serial, origin, parked: null, active: true };
    returned = null;
    if (page.usable(origin.element)) return;
    const active = page.active();
    if (active === null || active === origin.element) run.parked = toHeading();
  }

  function runEnded() {
    const ended = run;
    ended.active = false;
    // Where the user has moved the focus during the run, it stays.
    const active = page.active();
    if (active !== null && active !== ended.parked && active !== ended.origin.element) return;
    const button = toRecordOrEntry(ended.origin);
    returned = button === null ? null : page.describe(button);
  }

  function afterOtherDrawing() {
    const active = page.active();
    if (returned !== null && active === returned.element && page.find(returned) !== active) {
      const record = returned;
      returned = null;
      toRecordOrEntry(record);
    } else if (lastFocused !== null && active === null && !page.usable(lastFocused.element)) {
      // Where a run's documents came before its end and replaced its button, the place the focus
      // takes waits for the run's end as the heading does.
      const originGone = run !== null && run.origin !== null && lastFocused.element === run.origin.element;
      toRecordOrEntry(lastFocused);
      if (originGone) run.parked = page.active();
    }
  }

  // What the drawing of `record` (or none) asks of the focus, the screen being the same.
  function followRun(record) {
    if (record === null || record.control === null) return afterOtherDrawing();
    if (run === null || run.serial !== record.serial) {
      // A run that starts and ends between two drawings is one that started and ended.
      runStarted(record);
      if (!isRunActive(record)) runEnded();
      return undefined;
    }
    if (run.active && !isRunActive(record)) return runEnded();
    return afterOtherDrawing();
  }

  return {
    // A button was pressed (by a click, or by the keyboard, which clicks it too).
    pressed(button) {
      pressed = page.describe(button);
      returned = null;
    },
    // An element of the page took the focus.
    focused(element) {
      lastFocused = page.describe(element);
      if (returned !== null && element !== returned.element) returned = null;
    },
    // The wizard has drawn a screen of this kind, with the controller's run record (or null).
    drawn(kind, record) {
      const previous = drawnKind;
      drawnKind = kind;
      if (previous === null || previous !== kind) screenChanged(record ?? null);
      else followRun(record ?? null);
    },
  };
}

// The heading that names a screen, of its headings in document order: the first, unless that is
// the installer's title, which several screens share, and another follows it.
export function screenHeading(headings, isSharedTitle) {
  const [first, next] = headings;
  if (first === undefined) return null;
  return isSharedTitle(first) && next !== undefined ? next : first;
}

const HEADINGS = 'h1, h2, h3, h4, h5, h6';
// The parts of a screen that a run's documents redraw: the completion screen's panels.
const PARTS = 'section';

// The interface of createFocusKeeper over a document whose screens are drawn inside `root`. An
// element is named again by its tag, its text and its place among the elements of the page with
// the same tag and text: a drawing may replace an element by an equal one. The screen's heading is
// its first, except where that is the installer's title shared by several screens (the heading
// whose id is `titleId`): then the next one, which names the screen.
export function documentPage(document, root, titleId) {
  const usable = (element) => element.isConnected && root.contains(element) && !element.disabled;
  const alike = (tag, label) => [...root.querySelectorAll(tag)].filter((element) => element.textContent === label);
  const sameClass = (element) => (candidate) => candidate.className === element.className;
  return {
    heading: () => screenHeading([...root.querySelectorAll(HEADINGS)], (heading) => heading.id === titleId),
    active() {
      const element = document.activeElement;
      return element !== null && element !== root && root.contains(element) ? element : null;
    },
    usable,
    describe(element) {
      const tag = element.tagName.toLowerCase();
      const label = element.textContent;
      const part = element.closest(PARTS);
      return { element, tag, label, occurrence: alike(tag, label).indexOf(element), part };
    },
    find(record) {
      // A drawing may also give the element another text: then it stands for another button.
      if (usable(record.element) && record.element.textContent === record.label) return record.element;
      const element = alike(record.tag, record.label)[record.occurrence];
      return element !== undefined && usable(element) ? element : null;
    },
    entry(record) {
      if (record.part === null) return null;
      // The part redrawn as another element of the same kind stands for it.
      const part = root.contains(record.part)
        ? record.part
        : [...root.querySelectorAll(PARTS)].find(sameClass(record.part));
      if (part === undefined) return null;
      const start = (element) => (element.matches(HEADINGS) || takesTabFocus(element)) && usable(element);
      return [...part.querySelectorAll('*')].find(start) ?? null;
    },
    focus(element) {
      // A heading takes the focus only from here, never from the Tab key.
      if (element.matches(HEADINGS) && !element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
      element.focus();
      // The web view may reveal a focused element only at its next rendering update; the user, and
      // whatever reads the page next, should find it in view at once.
      element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    },
  };
}

// Tells the followers (each with the members pressed(button) and focused(element), either of
// which it may lack) of every press and every move of the focus inside `root`.
export function followFocus(root, ...followers) {
  const onClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest('button') : null;
    if (button === null || !root.contains(button)) return;
    for (const follower of followers) follower.pressed?.(button);
  };
  const onFocus = (event) => {
    if (!(event.target instanceof Element) || !root.contains(event.target)) return;
    for (const follower of followers) follower.focused?.(event.target);
  };
  // The press is noted before the button's own handler runs, which may change the button's text.
  root.addEventListener('click', onClick, true);
  root.addEventListener('focusin', onFocus);
  return () => {
    root.removeEventListener('click', onClick, true);
    root.removeEventListener('focusin', onFocus);
  };
}
