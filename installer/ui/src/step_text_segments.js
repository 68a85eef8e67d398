// How an instruction text is cut into plain pieces and web addresses. An address ends at white
// space or a closing parenthesis, so that "(see https://x.example)" keeps its parenthesis outside
// the link, while a full stop or comma right after it stays part of it.
import { asText } from './documents.js';

const ADDRESS_PATTERN = /https?:\/\/[^\s)]+/g;

// Pieces in text order; empty plain pieces are left out.
export function stepTextPieces(step) {
  const text = asText(step);
  const pieces = [];
  let rest = 0;
  for (const match of text.matchAll(ADDRESS_PATTERN)) {
    if (match.index > rest) pieces.push({ text: text.slice(rest, match.index) });
    pieces.push({ link: match[0] });
    rest = match.index + match[0].length;
  }
  if (rest < text.length) pieces.push({ text: text.slice(rest) });
  return pieces;
}

// Only web addresses become a link target: any other scheme would run in or leave the page.
export function isWebAddress(address) {
  return typeof address === 'string' && /^https?:\/\//.test(address);
}
