// What the API keys panel draws for one key-status report: the heading, whether the warning shows,
// and the tiers with their keys. The optional tier shows only while the user has asked for it.
import { asFlag, asList, asRecord, asText, asTextList } from './documents.js';
import { isWebAddress } from './step_text_segments.js';

const REQUIRED_TIER = 'required';
const OPTIONAL_TIER = 'optional';
const ANY_ONE_RULE = 'any_one';

function tierHeading(tier) {
  const label = asText(tier.label);
  if (asText(tier.satisfy) !== ANY_ONE_RULE) return label;
  return label + (asFlag(tier.satisfied) ? ' ✅ satisfied' : ' — add any one');
}

function keyRow(record) {
  const key = asRecord(record);
  const present = asFlag(key.present);
  return {
    present,
    glyph: present ? '🟢' : '⚪',
    name: asText(key.key),
    what: asText(key.what),
    // A missing key gets its provider link, which leads nowhere for an address that is not a web one.
    getLink: !present,
    getHref: isWebAddress(key.get) ? key.get : undefined,
    steps: !present && asList(key.steps).length > 0 ? asTextList(key.steps) : null,
  };
}

// None when there is no report (the panel's short form).
export function keyStatusModel(report, showOptional) {
  if (report === null || report === undefined) return null;
  const document = asRecord(report);
  const tiers = asList(document.tiers).map(asRecord);
  const functional = asFlag(document.stack_functional);
  return {
    heading: functional ? 'API keys ✅' : 'API keys — action needed',
    warn: !functional && tiers.some((tier) => tier.id === REQUIRED_TIER),
    vaultName: asText(document.vault_name),
    tiers: tiers
      .filter((tier) => showOptional || tier.id !== OPTIONAL_TIER)
      .map((tier) => ({
        heading: tierHeading(tier),
        optional: tier.id === OPTIONAL_TIER,
        keys: asList(tier.keys).map(keyRow),
      })),
  };
}

// What a report says in short: whether the stack can answer prompts, and how many of all the keys
// it lists (the optional ones included) are configured. None when there is no report.
export function keyStatusSummary(report) {
  if (report === null || report === undefined) return null;
  const document = asRecord(report);
  const keys = asList(document.tiers).flatMap((tier) => asList(asRecord(tier).keys).map(keyRow));
  return {
    ready: asFlag(document.stack_functional),
    configured: keys.filter((key) => key.present).length,
    total: keys.length,
  };
}
