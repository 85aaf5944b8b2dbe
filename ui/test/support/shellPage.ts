// Test set-up: the page as it is inside the window, down to the isolated
// world. The real world script (world.js) runs against a stand-in for
// WebKit's message handler, so tests drive the real page module over the
// same wire the window shell uses. Runs before any test module loads, as
// the shell's script runs before the page's.
import source from "../../bridge/world.js?raw";
import output from "../../bridge/output.js?raw";

type Post = (text: string) => void;

interface ShellWire {
  /** Where the page's calls go (the script message handler). */
  onPost: Post;
  /** What the shell's delivery script does: hands a batch of message texts to the page. */
  deliver: (batch: string[]) => void;
  /** What the shell's web-process extension does with a channel's output. */
  deliverBytes: (channel: number, bytes: Uint8Array) => void;
}

const g = globalThis as unknown as Record<string, unknown>;
if (!g.document) g.document = new EventTarget();
g.location = { protocol: "brackwen-ui:", href: "brackwen-ui://localhost/index.html" };

export const wire: ShellWire = {
  onPost: () => {},
  deliver: () => {},
  deliverBytes: () => {},
};

// The extension's page script, as it evaluates it for each batch.
const extension = new Function("document", `return (\n${output}\n);`)(g.document) as {
  take(size: number): Uint8Array;
  hand(item: unknown, channel?: number): void;
};
wire.deliverBytes = (channel, bytes) => {
  const array = extension.take(bytes.length);
  array.set(bytes);
  extension.hand(array, channel);
};

const world: Record<string, unknown> = {};
const handler = { postMessage: (text: string) => wire.onPost(text) };
new Function("window", "document", "globalThis", source)({ webkit: { messageHandlers: { brackwen: handler } } }, g.document, world);
wire.deliver = world.__brackwenDeliver as (batch: string[]) => void;
g.__shellWire = wire;
