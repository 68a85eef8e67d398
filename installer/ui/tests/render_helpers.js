// Renders page components to markup in node and gives tests what a user would see and press.
import { options } from 'preact';
import { renderToString } from 'preact-render-to-string';

const ENTITIES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };

function decode(markup) {
  return markup.replace(/&(?:amp|lt|gt|quot|#39);/g, (entity) => ENTITIES[entity]);
}

// The visible text of some markup, tags removed.
export function textOf(markup) {
  return decode(markup.replace(/<[^>]*>/g, ''));
}

// The text of a drawing (an element, a list of them or a text), as it reads once drawn.
export function nodeText(children) {
  if (children === null || children === undefined || typeof children === 'boolean') return '';
  if (Array.isArray(children)) return children.map(nodeText).join('');
  if (typeof children === 'object') return nodeText(children.props && children.props.children);
  return String(children);
}

// Renders a tree; returns its markup and the buttons drawn, each with its text, class, disabled
// state and a press() that calls its click handler as a click would.
export function render(tree) {
  const buttons = [];
  // Called once each element is drawn, so buttons, which do not nest, come in document order.
  const previous = options.diffed;
  options.diffed = (vnode) => {
    if (vnode.type === 'button') {
      const props = vnode.props;
      buttons.push({
        text: nodeText(props.children),
        className: props.class ?? null,
        disabled: props.disabled === true,
        press: () => props.onClick({ type: 'click' }),
      });
    }
    if (previous) previous(vnode);
  };
  try {
    return { markup: renderToString(tree), buttons };
  } finally {
    options.diffed = previous;
  }
}

// The inner markup of every element of one tag, in document order (for tags that do not nest).
export function elements(markup, tag) {
  const pattern = new RegExp(`<${tag}(?:\\s[^>]*)?>([\\s\\S]*?)</${tag}>`, 'g');
  return [...markup.matchAll(pattern)].map((match) => match[1]);
}

// A recorder for the callbacks a component is given.
export function recorder() {
  const calls = [];
  const callback =
    (name) =>
    (...args) =>
      calls.push([name, ...args]);
  return { calls, callback };
}
