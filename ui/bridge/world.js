// The shell's half of the window bridge. The window shell injects it into an
// isolated world of our own top frame only, so page scripts and foreign
// frames never reach the message handler; the page module (bridge.js) talks
// to it through DOM events whose detail is text. Messages pass through as
// the text they arrived as: nothing here parses or re-serialises them.
(() => {
  const handler = window.webkit.messageHandlers.brackwen;
  document.addEventListener('brackwen:call', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
  globalThis.__brackwenDeliver = (batch) => {
    for (const text of batch) document.dispatchEvent(new CustomEvent('brackwen:message', { detail: text }));
  };
})();
