// The heading that opens the mode and welcome screens: the product name and the page's version label.

export const PAGE_VERSION_LABEL = 'v2.5.3';

const VERSION_LABEL_STYLE = {
  fontSize: '0.5em',
  fontWeight: 400,
  opacity: 0.6,
  marginLeft: '0.4em',
  verticalAlign: 'middle',
};

export function Heading() {
  return (
    <h1>
      Tessel Core Installer <span style={VERSION_LABEL_STYLE}>{PAGE_VERSION_LABEL}</span>
    </h1>
  );
}
