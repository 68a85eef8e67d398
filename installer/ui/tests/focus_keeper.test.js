import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createFocusKeeper, screenHeading } from '../src/focus_keeper.js';

// part: the panel that holds the element, or null.
const TITLE = 'Tessel Core Installer';

const element = (tag, label, part = null) => ({ tag, label, part, disabled: false });

// A page whose drawings the test sets, with the focus where the keeper, the test or the web view's
// own rules put it: a drawing that removes the focused element leaves the focus with the document.
function fakePage() {
  const page = {
    drawing: [],
    focusedElement: null,
    moves: [], // the label of each element the keeper moved the focus to (and into view)
    keeper: null,
    draw(...elements) {
      page.drawing = elements;
      if (!elements.includes(page.focusedElement)) page.focusedElement = null;
    },
    // The user moves the focus.
    tabTo(target) {
      page.focusedElement = target;
      page.keeper.focused(target);
    },
    alike(tag, label) {
      return page.drawing.filter((candidate) => candidate.tag === tag && candidate.label === label);
    },
    heading: () =>
      screenHeading(
        page.drawing.filter((candidate) => /^h[1-6]$/.test(candidate.tag)),
        (heading) => heading.label === TITLE,
      ),
    active: () => page.focusedElement,
    usable: (target) => page.drawing.includes(target) && !target.disabled,
    describe: (target) => ({
      element: target,
      tag: target.tag,
      label: target.label,
      occurrence: page.alike(target.tag, target.label).indexOf(target),
      part: target.part,
    }),
    find(record) {
      if (page.usable(record.element) && record.element.label === record.label) return record.element;
      const found = page.alike(record.tag, record.label)[record.occurrence];
      return found !== undefined && page.usable(found) ? found : null;
    },
    entry(record) {
      if (record.part === null) return null;
      return page.drawing.find((candidate) => candidate.part === record.part && page.usable(candidate)) ?? null;
    },
    focus(target) {
      page.moves.push(target.label);
      page.tabTo(target);
    },
  };
  // The controller's run record as the keeper reads it: a run starts from the press before it (or
  // from none) when the busy flag rises, and ends when it falls.
  page.lastPress = null;
  page.run = null;
  page.runs = 0;
  page.drawn = (kind, busy) => {
    const active = page.run !== null && page.run.stage === 'running';
    if (busy && !active) {
      page.runs += 1;
      page.run = { serial: page.runs, stage: 'running', control: page.lastPress === null ? null : { element: page.lastPress } };
      page.lastPress = null;
    } else if (!busy && active) {
      page.run = { ...page.run, stage: 'ended' };
    }
    page.keeper.drawn(kind, page.run);
  };
  page.keeper = createFocusKeeper(page);
  return page;
}

// A press by the keyboard: the button holds the focus and is clicked.
function press(page, button) {
  page.tabTo(button);
  page.lastPress = button;
  page.keeper.pressed(button);
}

describe('a change of screen', () => {
  test('the first drawing and each new kind of screen take the focus to the heading that names it', () => {
    const page = fakePage();
    const mode = element('h1', TITLE);
    page.draw(mode, element('button', 'Set up this Mac'));
    page.drawn('mode', false);
    assert.deepEqual(page.moves, [TITLE]);
    assert.equal(page.active(), mode);

    // The welcome screen opens with the shared title: its own heading follows.
    const choice = element('button', 'Set up this Mac');
    const own = element('h2', 'Set up this Mac');
    page.draw(element('h1', TITLE), own, element('h2', 'Current machine state'), choice);
    press(page, choice);
    page.drawn('welcome', false);
    assert.deepEqual(page.moves.at(-1), 'Set up this Mac');
    assert.equal(page.active(), own);

    const running = element('h1', 'Installing — scan');
    page.draw(running, element('h2', 'Gates'));
    page.drawn('running', false);
    assert.equal(page.active(), running);
  });

  test('a redrawing of the same kind leaves the focus where the user put it', () => {
    const page = fakePage();
    const retry = element('button', 'Check again');
    page.draw(element('h1', 'macOS needs an update'), element('button', 'Open Software Update'), retry);
    page.drawn('blocked', false);
    page.tabTo(retry);
    page.draw(element('h1', 'Homebrew is not on PATH'), element('button', 'Copy command'), retry);
    page.drawn('blocked', false);
    assert.equal(page.active(), retry);
    assert.equal(page.moves.length, 1);
  });

  test('a screen without a heading leaves the focus alone', () => {
    const page = fakePage();
    page.draw(element('button', 'Resume install'));
    page.drawn('interrupted', false);
    assert.deepEqual(page.moves, []);
  });
});

describe('a worker run started from a button', () => {
  // The completion screen with the agent-stack panel's first form: its heading and its button.
  function completeScreen() {
    const page = fakePage();
    const heading = element('h1', 'Tessel Core restore COMPLETE');
    const panelHeading = element('h2', 'Pellam agent stack', 'pellam-panel');
    const install = element('button', 'Install Pellam stack', 'pellam-panel');
    page.draw(heading, element('button', 'Open visual receipt (optional)'), panelHeading, install);
    page.drawn('complete', false);
    return { page, heading, panelHeading, install };
  }

  // How the run's button is drawn while the run lasts: held (focusable, marked busy), or disabled,
  // which drops the focus, before the keeper hears of the drawing or after.
  const STARTS = {
    held: () => {},
    'disabled, the focus dropped after the drawing': ({ install }) => {
      install.disabled = true;
    },
    'disabled, the focus dropped by the web view': ({ page, install }) => {
      install.disabled = true;
      page.focusedElement = null;
    },
  };

  function startRun(screen, start) {
    press(screen.page, screen.install);
    STARTS[start](screen);
    screen.page.drawn('complete', true);
  }

  test('a held button keeps the focus while the run lasts, and nothing moves', () => {
    const screen = completeScreen();
    const moves = screen.page.moves.length;
    startRun(screen, 'held');
    assert.equal(screen.page.active(), screen.install);
    // A press of the held button during the run (ignored by the button) is no new run.
    press(screen.page, screen.install);
    screen.page.drawn('complete', true);
    assert.equal(screen.page.active(), screen.install);
    assert.equal(screen.page.moves.length, moves);
  });

  for (const start of Object.keys(STARTS).slice(1)) {
    test(`a disabled button hands the focus to the heading while the run lasts (${start})`, () => {
      const screen = completeScreen();
      startRun(screen, start);
      assert.deepEqual(screen.page.moves.at(-1), 'Tessel Core restore COMPLETE');
      assert.equal(screen.page.active(), screen.heading);
    });
  }

  const ends = [
    {
      name: 'the same button, enabled again',
      after: ({ install }) => {
        install.disabled = false;
        return [install];
      },
      focus: 'same',
    },
    {
      name: 'an equal button drawn in its place',
      after: () => [element('button', 'Install Pellam stack', 'pellam-panel')],
      focus: 'equal',
    },
    {
      name: 'no such button any more: the start of its panel',
      after: ({ panelHeading }) => [panelHeading, element('button', 'Retry Pellam setup', 'pellam-panel')],
      focus: 'panel',
    },
    {
      name: 'no such button any more, nor its panel',
      after: () => [element('button', 'Retry Pellam setup', 'other-panel')],
      focus: 'heading',
    },
    {
      // The drawing that ends a key-status run draws the report, and the button's element may be
      // used for another button of the new form.
      name: 'its element relabelled for another button',
      after: ({ install, panelHeading }) => {
        install.disabled = false;
        install.label = 'Show optional integrations';
        return [panelHeading, install];
      },
      focus: 'panel',
    },
    {
      name: 'the button still disabled',
      after: ({ install, panelHeading }) => {
        install.disabled = true;
        return [panelHeading, install];
      },
      focus: 'panel',
    },
  ];
  for (const start of Object.keys(STARTS)) {
    for (const { name, after, focus } of ends) {
      test(`at its end the focus goes back to the button (${start}): ${name}`, () => {
        const screen = completeScreen();
        startRun(screen, start);
        const rest = after(screen);
        screen.page.draw(screen.heading, element('button', 'Open visual receipt (optional)'), ...rest);
        screen.page.drawn('complete', false);
        const expected = { same: screen.install, equal: rest[0], panel: screen.panelHeading, heading: screen.heading }[
          focus
        ];
        assert.equal(screen.page.active(), expected);
      });
    }
  }

  test('the start of a panel is its first heading or control, whichever comes first', () => {
    const screen = completeScreen();
    startRun(screen, 'held');
    const full = element('button', 'Install full AI stack (fresh defaults)', 'pellam-panel');
    screen.page.draw(screen.heading, full, screen.panelHeading);
    screen.page.drawn('complete', false);
    assert.equal(screen.page.active(), full);
  });

  test('the button of the same text at the same place among its equals takes the focus back', () => {
    const page = fakePage();
    const heading = element('h1', 'Tessel Core restore COMPLETE');
    const rows = [element('button', 'Run Pellam setup'), element('button', 'Run Pellam setup')];
    page.draw(heading, ...rows);
    page.drawn('complete', false);
    press(page, rows[1]);
    for (const row of rows) row.disabled = true;
    page.drawn('complete', true);
    const redrawn = [element('button', 'Run Pellam setup'), element('button', 'Run Pellam setup')];
    page.draw(heading, ...redrawn);
    page.drawn('complete', false);
    assert.equal(page.active(), redrawn[1]);
  });

  // The poll at the run's end reads the documents the run wrote: the panel's next form.
  const nextForms = [
    {
      name: 'takes the button away',
      redraw: ({ page, heading, panelHeading }) =>
        page.draw(heading, panelHeading, element('button', 'Retry Pellam setup', 'pellam-panel')),
    },
    {
      name: "gives the button's element to another button",
      redraw: ({ page, heading, panelHeading, install }) => {
        install.label = 'Retry Pellam setup';
        page.draw(heading, panelHeading, install);
      },
    },
  ];
  for (const { name, redraw } of nextForms) {
    test(`a drawing after the run that ${name} hands the focus to the start of its panel`, () => {
      const screen = completeScreen();
      startRun(screen, 'held');
      screen.page.drawn('complete', false);
      assert.equal(screen.page.active(), screen.install);
      redraw(screen);
      screen.page.drawn('complete', false);
      assert.equal(screen.page.active(), screen.panelHeading);
      assert.deepEqual(screen.page.moves.at(-1), 'Pellam agent stack');
    });
  }

  test('documents read before the run ends that replace its button: the focus waits in the panel, then goes to its start', () => {
    const screen = completeScreen();
    startRun(screen, 'held');
    // The panel's next form, drawn anew while the run lasts: its own button disabled until the end.
    const panelHeading = element('h2', 'Pellam agent stack', 'pellam-panel');
    const retry = { ...element('button', 'Retry Pellam setup', 'pellam-panel'), disabled: true };
    screen.page.draw(screen.heading, retry, panelHeading);
    screen.page.drawn('complete', true);
    assert.equal(screen.page.active(), panelHeading);
    retry.disabled = false;
    screen.page.drawn('complete', false);
    assert.equal(screen.page.active(), retry);
  });

  test('a button that the user presses after the run may change its own text and keep the focus', () => {
    const screen = completeScreen();
    startRun(screen, 'held');
    screen.page.drawn('complete', false);
    const toggle = element('button', 'Show optional integrations');
    screen.page.draw(screen.heading, screen.install, toggle);
    screen.page.drawn('complete', false);
    press(screen.page, toggle);
    toggle.label = 'Hide optional integrations';
    screen.page.drawn('complete', false);
    assert.equal(screen.page.active(), toggle);
  });

  test('where the user moved the focus during the run, it stays at its end', () => {
    for (const start of Object.keys(STARTS)) {
      const screen = completeScreen();
      startRun(screen, start);
      const receipt = screen.page.drawing[1];
      screen.page.tabTo(receipt);
      screen.install.disabled = false;
      screen.page.drawn('complete', false);
      assert.equal(screen.page.active(), receipt, start);
    }
  });

  test('a change of screen during the run takes the focus to the new heading, and the run end leaves it', () => {
    const page = fakePage();
    const start = element('button', 'Install Tessel Core');
    page.draw(element('h1', TITLE), element('h2', 'Set up this Mac'), start);
    page.drawn('welcome', false);
    press(page, start);
    page.drawn('welcome', true);
    assert.equal(page.active(), start);
    const running = element('h1', 'Installing — tools');
    page.draw(running);
    page.drawn('running', true);
    assert.equal(page.active(), running);
    const blocked = element('h1', 'macOS needs an update');
    const checkAgain = element('button', 'Check again');
    page.draw(blocked, checkAgain);
    page.drawn('blocked', true);
    page.tabTo(checkAgain);
    page.drawn('blocked', false);
    assert.equal(page.active(), checkAgain);
    assert.deepEqual(
      page.moves,
      ['Set up this Mac', 'Installing — tools', 'macOS needs an update'],
    );
  });

  test('a run whose button stays enabled leaves the focus on the button throughout', () => {
    const page = fakePage();
    const resume = element('button', 'Resume install');
    page.draw(element('h1', 'Install interrupted'), resume);
    page.drawn('interrupted', false);
    press(page, resume);
    page.drawn('interrupted', true);
    assert.equal(page.active(), resume);
    // A start that fails clears the busy flag on the same screen.
    page.drawn('interrupted', false);
    assert.equal(page.active(), resume);
    assert.equal(page.moves.length, 1);
  });

  test('a busy period that no press started moves nothing', () => {
    const page = fakePage();
    const heading = element('h1', 'Tessel Core restore COMPLETE');
    page.draw(heading, element('button', 'Check key status'));
    page.drawn('complete', false);
    page.focusedElement = null;
    page.drawn('complete', true);
    page.drawn('complete', false);
    assert.equal(page.moves.length, 1);
    assert.equal(page.active(), null);
  });
});

describe('the run record', () => {
  // The completion screen's keys panel, its button just pressed by the keyboard.
  function pressedCheck() {
    const page = fakePage();
    const check = element('button', 'Check key status', 'keys-panel');
    page.draw(element('h1', 'Tessel Core restore COMPLETE'), element('h2', 'API keys', 'keys-panel'), check);
    page.keeper.drawn('complete', null);
    page.tabTo(check);
    page.keeper.pressed(check);
    return { page, check };
  }

  // A run told by its record alone, in the stages given, drawn on the completion screen.
  const stagesCases = [
    { name: 'a start that fails before the page draws it', stages: ['failed'] },
    { name: 'a start that fails after the page drew it', stages: ['starting', 'failed'] },
    { name: 'a run that starts and ends between two drawings', stages: ['ended'] },
    { name: 'a run drawn at each of its stages', stages: ['starting', 'running', 'ended'] },
  ];
  for (const { name, stages } of stagesCases) {
    test(`${name}: the focus stays on its disabled-then-enabled button, and later drawings move nothing`, () => {
      const { page, check } = pressedCheck();
      const moves = page.moves.length;
      for (const stage of stages) page.keeper.drawn('complete', { serial: 1, stage, control: { element: check } });
      page.keeper.drawn('complete', { serial: 1, stage: stages.at(-1), control: { element: check } });
      assert.equal(page.active(), check);
      assert.equal(page.moves.length, moves);
    });
  }

  test('a button relabelled while its run starts, whose start fails, keeps the focus', () => {
    const { page, check } = pressedCheck();
    check.label = 'Checking…';
    page.keeper.drawn('complete', { serial: 1, stage: 'starting', control: { element: check } });
    check.label = 'Check key status';
    page.keeper.drawn('complete', { serial: 1, stage: 'failed', control: { element: check } });
    assert.equal(page.active(), check);
    assert.deepEqual(page.moves, ['Tessel Core restore COMPLETE']);
  });

  test('a run on show when the screen changes: the new heading keeps the focus at its end', () => {
    const page = fakePage();
    const start = element('button', 'Install Tessel Core');
    page.draw(element('h1', TITLE), element('h2', 'Set up this Mac'), start);
    page.keeper.drawn('welcome', null);
    page.tabTo(start);
    page.keeper.drawn('welcome', { serial: 4, stage: 'running', control: { element: start } });
    const blocked = element('h1', 'Homebrew is not on PATH');
    page.draw(blocked, element('button', 'Copy command'));
    page.keeper.drawn('blocked', { serial: 4, stage: 'running', control: { element: start } });
    page.keeper.drawn('blocked', { serial: 4, stage: 'ended', control: { element: start } });
    assert.equal(page.active(), blocked);
    assert.deepEqual(page.moves, ['Set up this Mac', 'Homebrew is not on PATH']);
  });
});

describe('an element taken away from under the focus', () => {
  test('hands the focus to an equal element, else to the heading; a focus the user let go stays gone', () => {
    const page = fakePage();
    const heading = element('h1', 'Tessel Core restore COMPLETE');
    const connect = element('button', 'Connect tools');
    page.draw(heading, connect);
    page.drawn('complete', false);
    page.tabTo(connect);

    const again = element('button', 'Connect tools');
    page.draw(heading, again);
    page.drawn('complete', false);
    assert.equal(page.active(), again);

    page.draw(heading, element('p', 'Pellam stack ready — gateway, model, and tool auth all green.'));
    page.drawn('complete', false);
    assert.equal(page.active(), heading);

    // A click on the page's margin gives the focus to the document; the heading is still there.
    page.focusedElement = null;
    const moves = page.moves.length;
    page.drawn('complete', false);
    assert.equal(page.active(), null);
    assert.equal(page.moves.length, moves);
  });
});
