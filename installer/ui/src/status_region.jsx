// The page's one polite status region, on every screen and seen by no one but a screen reader: it
// reads out each announcement once the user is idle. Each announcement is drawn as a new block (the
// web view tells the bus of an added block, not of added text), so that the same words said twice
// are heard twice.

// announcement: { text, serial }, the serial counting the announcements made.
export function StatusRegion({ announcement }) {
  return (
    <div class="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      {announcement.text !== '' && <p key={announcement.serial}>{announcement.text}</p>}
    </div>
  );
}
