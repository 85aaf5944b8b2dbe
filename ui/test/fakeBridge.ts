// A stand-in for the window shell's transport: records calls, answers them from
// per-command handlers and lets a test push channel messages and events.
type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  callbacks = new Map<number, (payload: unknown) => void>();
  #next = 1;

  install(): this {
    // Under a DOM environment the window is already there.
    if (typeof window === "undefined") (globalThis as unknown as { window: unknown }).window = globalThis;
    (globalThis as unknown as { __BRACKWEN_IPC__: unknown }).__BRACKWEN_IPC__ = {
      invoke: (cmd: string, args: Record<string, unknown>) => {
        // Channels cross the bridge in their JSON form, as in the real shell.
        const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
        this.calls.push({ cmd, args: wire });
        const h = this.handlers.get(cmd);
        if (!h) return Promise.resolve(null);
        try {
          return Promise.resolve(h(wire));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      registerCallback: (fn: (payload: unknown) => void) => {
        const id = this.#next++;
        this.callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id: number) => {
        this.callbacks.delete(id);
      },
    };
    return this;
  }

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Sends a message on the channel passed as `key` in the latest call of `cmd`. */
  send(channelToken: unknown, message: unknown): void {
    const id = Number(String(channelToken).replace("__CHANNEL__:", ""));
    this.callbacks.get(id)?.(message);
  }
}
