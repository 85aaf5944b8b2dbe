// What the window shell's web-process extension evaluates in the page for
// each batch it hands over: the page module listens for these events in the
// page's own world. Text stays text; output comes as { channel, bytes }, in
// an array the page module lends for it (one its terminals have finished
// with) or, when it lends none, a fresh one.
({
  take(size) {
    const detail = { size, bytes: null };
    document.dispatchEvent(new CustomEvent('brackwen:output-array', { detail }));
    const bytes = detail.bytes;
    return bytes instanceof Uint8Array && bytes.length === size ? bytes : new Uint8Array(size);
  },
  hand(item, channel) {
    document.dispatchEvent(
      new CustomEvent('brackwen:message', { detail: channel === undefined ? item : { channel, bytes: item } }),
    );
  },
})
