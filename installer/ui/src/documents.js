// The worker writes its documents and the page draws them: a member of another type than the
// one the screens expect, or a missing one, is turned here, once, into the empty form of its type,
// so that no screen ever meets a number where it draws text or a text where it walks a list.
// Worker texts are drawn as text nodes, never as markup.

// A text as it is; anything else is the empty text.
export function asText(value) {
  return typeof value === 'string' ? value : '';
}

// A list as it is; anything else is the empty list.
export function asList(value) {
  return Array.isArray(value) ? value : [];
}

// A list of texts: a list that is none is empty, an entry that is no text is the empty text.
export function asTextList(value) {
  return asList(value).map(asText);
}

// An object (no list, no null) as it is; anything else is the empty object.
export function asRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// True only for the JSON true.
export function asFlag(value) {
  return value === true;
}

// The gate records of a worker state, each with a text `id` and a text `status`.
export function asGates(value) {
  return asList(value).map((gate) => {
    const record = asRecord(gate);
    return { id: asText(record.id), status: asText(record.status) };
  });
}

const SCREEN_TEXT_FIELDS = {
  mode: [],
  welcome: ['mode'],
  running: ['phase', 'lastUpdate'],
  interrupted: ['resumeCommand'],
  blocked: ['id', 'headline', 'message', 'command', 'label'],
  complete: ['browserUrl'],
};

const SCREEN_LIST_FIELDS = {
  interrupted: ['resumeArgs'],
  complete: ['proofFiles'],
};

// A screen record whose text fields are texts and whose list fields are lists of texts.
export function normaliseScreen(screen) {
  const normal = { kind: screen.kind };
  for (const field of SCREEN_TEXT_FIELDS[screen.kind] ?? []) normal[field] = asText(screen[field]);
  for (const field of SCREEN_LIST_FIELDS[screen.kind] ?? []) normal[field] = asTextList(screen[field]);
  return normal;
}
