// Where the keyboard focus goes as the wizard redraws. A new screen takes the focus to its first
// heading, so that a screen reader reads where the user now is. A worker run disables the button
// that started it, and a disabled or removed element drops the focus to the document, from where
// the keyboard reaches nothing on the page: while the run lasts the focus waits on the screen's
// first heading, and when the run ends it goes back to that button, or to the heading where the
// button no longer stands. The drawings that follow a run's end bring the documents the run wrote;
// where one of them turns that button into another, the button counts as gone. An element
// that a drawing takes away from under the focus hands it on likewise. The decisions take the page
// through a small interface, so that they run without a browser; documentPage gives that interface
// over the real document.

// page: the page's elements and focus, with these members:
//   heading(): the screen's first heading, or null;
//   active(): the element of the page that holds the focus, or null while the document holds it;
//   usable(element): the element is on the page and can take the focus;
//   describe(element): a record that names the element again after a drawing: { element, ... };
//   find(record): the element the record names, still reading as it did, that can take the focus,
//     or null;
//   focus(element, scroll): gives it the focus, bringing it into view only when scroll is true.
export function createFocusKeeper(page) {
  let drawn = null; // { kind, busy } of the latest drawing
  let pressed = null; // the button pressed last
  let lastFocused = null; // the element that took the focus last
  let run = null; // { origin, parked }: the button that started the run, and the heading that waits
  let returned = null; // the button given the focus back at a run's end, until the user moves on

  function toHeading(scroll) {
    const heading = page.heading();
    if (heading !== null) page.focus(heading, scroll);
    return heading;
  }

  // The named element, which it returns, else the screen's first heading (null); the view stays
  // where it is.
  function toRecordOrHeading(record) {
    const element = page.find(record);
    if (element === null) toHeading(false);
    else if (page.active() !== element) page.focus(element, false);
    return element;
  }

  function screenChanged() {
    run = null;
    pressed = null;
    returned = null;
    toHeading(true);
  }

  function runStarted() {
    run = { origin: pressed, parked: null };
    pressed = null;
    returned = null;
    if (page.usable(run.origin.element)) return;
    const active = page.active();
    if (active === null || active === run.origin.element) run.parked = toHeading(false);
  }

  function runEnded() {
    const ended = run;
    run = null;
    // Where the user has moved the focus during the run, it stays.
    const active = page.active();
    if (active !== null && active !== ended.parked && active !== ended.origin.element) return;
    const button = toRecordOrHeading(ended.origin);
    returned = button === null ? null : page.describe(button);
  }

  function afterOtherDrawing() {
    const active = page.active();
    if (returned !== null && active === returned.element && page.find(returned) !== active) {
      const record = returned;
      returned = null;
      toRecordOrHeading(record);
    } else if (lastFocused !== null && active === null && !page.usable(lastFocused.element)) {
      toRecordOrHeading(lastFocused);
    }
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
    // The wizard has drawn a screen of this kind, with the busy flag as given.
    drawn(kind, busy) {
      const previous = drawn;
      drawn = { kind, busy };
      if (previous === null || previous.kind !== kind) screenChanged();
      else if (!previous.busy && busy && pressed !== null) runStarted();
      else if (previous.busy && !busy && run !== null) runEnded();
      else afterOtherDrawing();
    },
  };
}

const HEADINGS = 'h1, h2, h3, h4, h5, h6';

// The interface of createFocusKeeper over a document whose screens are drawn inside `root`. An
// element is named again by its tag, its text and its place among the elements of the page with
// the same tag and text: a drawing may replace an element by an equal one.
export function documentPage(document, root) {
  const usable = (element) => element.isConnected && root.contains(element) && !element.disabled;
  const alike = (tag, label) => [...root.querySelectorAll(tag)].filter((element) => element.textContent === label);
  return {
    heading: () => root.querySelector(HEADINGS),
    active() {
      const element = document.activeElement;
      return element !== null && element !== root && root.contains(element) ? element : null;
    },
    usable,
    describe(element) {
      const tag = element.tagName.toLowerCase();
      const label = element.textContent;
      return { element, tag, label, occurrence: alike(tag, label).indexOf(element) };
    },
    find(record) {
      // A drawing may also give the element another text: then it stands for another button.
      if (usable(record.element) && record.element.textContent === record.label) return record.element;
      const element = alike(record.tag, record.label)[record.occurrence];
      return element !== undefined && usable(element) ? element : null;
    },
    focus(element, scroll) {
      // A heading takes the focus only from here, never from the Tab key.
      if (element.matches(HEADINGS) && !element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
      element.focus({ preventScroll: !scroll });
    },
  };
}

// Tells the keeper of every press and every move of the focus inside `root`.
export function followFocus(root, keeper) {
  const onClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest('button') : null;
    if (button !== null && root.contains(button)) keeper.pressed(button);
  };
  const onFocus = (event) => {
    if (event.target instanceof Element && root.contains(event.target)) keeper.focused(event.target);
  };
  // The press is noted before the button's own handler runs, which may change the button's text.
  root.addEventListener('click', onClick, true);
  root.addEventListener('focusin', onFocus);
  return () => {
    root.removeEventListener('click', onClick, true);
    root.removeEventListener('focusin', onFocus);
  };
}
