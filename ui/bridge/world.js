// The shell's half of the window bridge. The window shell injects it into an
// isolated world of our own top frame only, so page scripts and foreign
// frames never reach the message handler; the page module (bridge.js) talks
// to it through DOM events whose detail is text. Messages pass through as
// the text they arrived as (a long call cut in parts): nothing here parses
// or re-serialises them.
(() => {
  const handler = window.webkit.messageHandlers.brackwen;
  // A long call goes in parts, the last as plain text: taken whole, the
  // window holds several copies of it at once while it arrives.
  const PART = 64 * 1024;
  document.addEventListener('brackwen:call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    let at = 0;
    while (text.length - at > PART) {
      let end = at + PART;
      // Never between the halves of a surrogate pair.
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end--;
      handler.postMessage({ part: text.slice(at, end), left: text.length - at });
      at = end;
    }
    handler.postMessage(at === 0 ? text : text.slice(at));
  });
  globalThis.__brackwenDeliver = (batch) => {
    for (const text of batch) document.dispatchEvent(new CustomEvent('brackwen:message', { detail: text }));
  };
})();
