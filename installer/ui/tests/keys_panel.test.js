import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { h } from 'preact';
import { keyStatusModel } from '../src/key_status_model.js';
import { KeysPanel } from '../src/keys_panel.jsx';
import { StepText } from '../src/step_text.jsx';
import { elements, recorder, render, textOf } from './render_helpers.js';

const REQUIRED = {
  id: 'required',
  label: 'Required',
  satisfy: 'any_one',
  satisfied: false,
  keys: [
    {
      key: 'OPENROUTER_API_KEY',
      what: 'one key, many models',
      present: false,
      get: 'https://openrouter.example/keys',
      steps: ['Sign in at https://openrouter.example/login.', 'Press Create (top right).'],
    },
    { key: 'ANTHROPIC_API_KEY', what: 'Claude models', present: true, get: 'https://anthropic.example/', steps: ['x'] },
  ],
};
const OPTIONAL = {
  id: 'optional',
  label: 'Optional integrations',
  satisfy: 'all',
  keys: [{ key: 'TAVILY_API_KEY', what: 'web search', present: false, get: 'https://tavily.example/' }],
};
const SEARCH = {
  id: 'search',
  label: 'Search',
  satisfy: 'any_one',
  satisfied: true,
  keys: [{ key: 'BRAVE_API_KEY', what: 'web search', present: false, get: 'javascript:alert(1)', steps: [] }],
};

function report(extra = {}) {
  return { stack_functional: false, vault_name: 'Tessel Keys', tiers: [REQUIRED, OPTIONAL, SEARCH], ...extra };
}

function drawn(status, busy = false) {
  const { calls, callback } = recorder();
  const result = render(
    h(KeysPanel, { status, busy, onRunWorker: callback('run'), onRefreshStatus: callback('refresh') }),
  );
  return { ...result, calls };
}

describe('heading and warning', () => {
  const cases = [
    { name: 'functional', status: report({ stack_functional: true }), heading: 'API keys ✅', warn: false },
    { name: 'not functional with a required tier', status: report(), heading: 'API keys — action needed', warn: true },
    {
      name: 'not functional without a required tier',
      status: report({ tiers: [SEARCH] }),
      heading: 'API keys — action needed',
      warn: false,
    },
    { name: 'functional flag as a text', status: report({ stack_functional: 'true' }), heading: 'API keys — action needed', warn: true },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { markup } = drawn(c.status);
      assert.ok(markup.startsWith(`<section class="keys-panel"><h2>${c.heading}</h2>`), markup);
      const warning = elements(markup, 'p').find((p) => p.includes('cannot answer'));
      assert.equal(markup.includes('<p class="warn">'), c.warn);
      if (c.warn) {
        assert.ok(markup.includes('<p class="warn">The agent cannot answer prompts yet: add <strong>any one</strong>'));
        assert.equal(
          textOf(warning),
          'The agent cannot answer prompts yet: add any one of the keys under “Required” below. Recommended: ' +
            'OPENROUTER_API_KEY (one key, 300+ models).',
        );
      }
    });
  }
});

test('the instructions, with the vault name', () => {
  const { markup } = drawn(report());
  const [instructions] = markup.match(/<div class="keys-instructions">[\s\S]*?<\/div>/);
  assert.deepEqual(elements(instructions, 'h3'), [
    'Step 1 — get your keys',
    'Step 2 — put them in 1Password',
    'Step 3 — pull them in',
  ]);
  assert.ok(
    instructions.includes(
      '<p>Each key below links to the provider page where you create it. Only “Required” is mandatory.</p>',
    ),
  );
  assert.deepEqual(elements(instructions, 'li'), [
    'Open 1Password and sign in.',
    'Create a vault named exactly <code>Tessel Keys</code> (skip if it exists).',
    'For each key: add an item (type “API Credential”), set the item <strong>title</strong> to the key name ' +
      'exactly as shown (e.g. <code>OPENROUTER_API_KEY</code>), paste the secret into the credential/password field.',
    'Enable the CLI: 1Password → Settings → Developer → “Integrate with 1Password CLI”.',
  ]);
  assert.ok(instructions.includes('<ol><li>'));
  assert.ok(
    instructions.endsWith(
      '</button><p class="muted">Reads your vault locally; key values never appear on screen or in logs.</p></div>',
    ),
  );
});

describe('buttons, idle and busy', () => {
  const cases = [
    {
      name: 'idle',
      busy: false,
      buttons: [
        ["I've added my keys — check now", null, false],
        ['Show me how — step by step', 'secondary', false],
        ['Show optional integrations', 'secondary', false],
        ['Re-check status', 'secondary', false],
      ],
    },
    {
      name: 'busy',
      busy: true,
      buttons: [
        ['Checking 1Password…', null, true],
        ['Show me how — step by step', 'secondary', false],
        ['Show optional integrations', 'secondary', false],
        ['Re-check status', 'secondary', true],
      ],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { buttons, calls } = drawn(report(), c.busy);
      assert.deepEqual(
        buttons.map((button) => [button.text, button.className, button.disabled]),
        c.buttons,
      );
      buttons[0].press();
      buttons.at(-1).press();
      assert.deepEqual(calls, [['run', '--restore-keys'], ['refresh']]);
    });
  }
});

describe('tiers', () => {
  test('the optional tier is hidden at first; the others show in report order with their rules', () => {
    const { markup } = drawn(report());
    const tiers = [...markup.matchAll(/<div class="keys-tier"><h3>(.*?)<\/h3>/g)].map((match) => match[1]);
    assert.deepEqual(tiers, ['Required — add any one', 'Search ✅ satisfied']);
  });

  test('a tier whose rule is not any_one shows its label alone', () => {
    const { markup } = drawn(report({ tiers: [{ ...OPTIONAL, id: 'extras', label: 'Extras' }] }));
    assert.ok(markup.includes('<div class="keys-tier"><h3>Extras</h3>'));
  });

  test('key rows: missing with steps, present, missing without steps, a link of another scheme', () => {
    const { markup } = drawn(report());
    const rows = markup.split('<div class="keys-tier">').slice(1);
    // The steps are shut at first, behind a switch that names them by their own id.
    const stepsId = markup.match(/aria-controls="([^"]+)">Show me how/)?.[1];
    assert.ok(stepsId !== undefined && !stepsId.includes(' '), markup);
    assert.equal(
      rows[0],
      '<h3>Required — add any one</h3><ul>' +
        '<li>⚪ <code>OPENROUTER_API_KEY</code> — one key, many models · ' +
        '<a href="https://openrouter.example/keys" target="_blank" rel="noreferrer" ' +
        'aria-label="get key for OPENROUTER_API_KEY">get key</a>' +
        '<div class="key-steps"><button type="button" class="secondary" aria-expanded="false" ' +
        `aria-controls="${stepsId}">Show me how — step by step</button><ol id="${stepsId}" hidden>` +
        '<li><span>Sign in at </span><a href="https://openrouter.example/login." target="_blank" rel="noreferrer">' +
        'https://openrouter.example/login.</a></li>' +
        '<li><span>Press Create (top right).</span></li></ol></div></li>' +
        '<li>🟢 <code>ANTHROPIC_API_KEY</code> — Claude models</li></ul></div>',
    );
    assert.ok(
      rows[1].startsWith(
        '<h3>Search ✅ satisfied</h3><ul><li>⚪ <code>BRAVE_API_KEY</code> — web search · ' +
          '<a target="_blank" rel="noreferrer" aria-label="get key for BRAVE_API_KEY">get key</a></li></ul></div>',
      ),
      rows[1],
    );
    assert.ok(!markup.includes('javascript:'));
  });

  test('a key without get still shows a link that leads nowhere', () => {
    const { markup } = drawn(report({ tiers: [{ id: 'x', label: 'X', keys: [{ key: 'K', what: 'w' }] }] }));
    assert.ok(
      markup.includes('<li>⚪ <code>K</code> — w · <a target="_blank" rel="noreferrer" aria-label="get key for K">get key</a></li>'),
    );
  });
});

describe('reports lacking members', () => {
  const cases = [
    { name: 'no tiers', status: { stack_functional: true } },
    { name: 'tiers not a list', status: { tiers: { required: {} } } },
    { name: 'a tier without keys', status: { tiers: [{ id: 'required', label: 'Required' }] } },
    { name: 'a tier that is no object', status: { tiers: ['required', null] } },
    { name: 'a report that is a list', status: [] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { markup, buttons } = drawn(c.status);
      assert.ok(markup.includes('<div class="keys-instructions">'));
      assert.ok(!markup.includes('<li>⚪') && !markup.includes('<li>🟢'));
      assert.equal(buttons.length, 3);
    });
  }
});

describe('StepText', () => {
  const cases = [
    { name: 'no address', text: 'Plain (words).', markup: '<span>Plain (words).</span>' },
    {
      name: 'an address first, then a parenthesis',
      text: 'https://a.example/k) done',
      markup: '<a href="https://a.example/k" target="_blank" rel="noreferrer">https://a.example/k</a><span>) done</span>',
    },
    { name: 'empty', text: '', markup: '' },
  ];
  for (const c of cases) test(c.name, () => assert.equal(render(h(StepText, { text: c.text })).markup, c.markup));
});

describe('the show-optional switch, on', () => {
  test('the optional tier shows at its own place in the report order', () => {
    const model = keyStatusModel(report(), true);
    assert.deepEqual(
      model.tiers.map((tier) => tier.heading),
      ['Required — add any one', 'Optional integrations', 'Search ✅ satisfied'],
    );
  });
  test('a report without an optional tier shows the same tiers either way', () => {
    const status = report({ tiers: [SEARCH, REQUIRED] });
    assert.deepEqual(keyStatusModel(status, true), keyStatusModel(status, false));
  });
});

describe('the show-optional switch, for a screen reader', () => {
  test('off, it says the tier is collapsed and names no tier that is not drawn', () => {
    const { markup } = drawn(report());
    assert.ok(markup.includes('<button class="secondary" aria-expanded="false">Show optional integrations</button>'), markup);
    assert.ok(!markup.includes('id="optional-keys"'));
  });

  test('on, the optional tier alone carries the id that the switch names', () => {
    const model = keyStatusModel(report(), true);
    assert.deepEqual(
      model.tiers.map((tier) => [tier.heading, tier.optional]),
      [
        ['Required — add any one', false],
        ['Optional integrations', true],
        ['Search ✅ satisfied', false],
      ],
    );
  });
});
