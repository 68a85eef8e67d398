// The page's one polite status region, on every screen and seen by no one but a screen reader: it
// reads out each announcement once the user is idle. Each announcement is drawn as new text, so
// that the same words said twice are heard twice.

// announcement: { text, serial }, the serial counting the announcements made.
export function StatusRegion({ announcement }) {
  return (
    <div class="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
      {announcement.text !== '' && <span key={announcement.serial}>{announcement.text}</span>}
    </div>
  );
}
