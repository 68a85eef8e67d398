// Which elements of the page the Tab key stops at: those that take the focus in the sequential
// focus order, leaving out what is disabled, inert or not drawn. One definition for the page and
// for the window, which runs it in a script world of its own where it takes the focus round the
// page's ends; the build embeds this file's text in the window's code, so it holds this one plain
// function, which needs nothing but the element and the document's globals.
export function takesTabFocus(element) {
  return (
    element.tabIndex >= 0 &&
    !element.matches(':disabled') &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility === 'visible'
  );
}
