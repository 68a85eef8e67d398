// The heading that opens the mode and welcome screens: the product name and the page's version label.

export const PAGE_VERSION_LABEL = 'v2.5.3';
// The title is shared by two screens; the focus looks past it for the heading that names a screen.
export const TITLE_ID = 'installer-title';

const VERSION_LABEL_STYLE = {
  fontSize: '0.5em',
  fontWeight: 400,
  opacity: 0.6,
  marginLeft: '0.4em',
  verticalAlign: 'middle',
};

export function Heading() {
  return (
    <h1 id={TITLE_ID}>
      Tessel Core Installer <span style={VERSION_LABEL_STYLE}>{PAGE_VERSION_LABEL}</span>
    </h1>
  );
}
