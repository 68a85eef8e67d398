// One instruction text with its web addresses drawn as links that open in a new window.
import { stepTextPieces } from './step_text_segments.js';

export function StepText({ text }) {
  return (
    <>
      {stepTextPieces(text).map((piece) =>
        piece.link !== undefined ? (
          <a href={piece.link} target="_blank" rel="noreferrer">
            {piece.link}
          </a>
        ) : (
          <span>{piece.text}</span>
        ),
      )}
    </>
  );
}
