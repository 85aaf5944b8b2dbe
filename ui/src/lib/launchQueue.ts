// Desktop-launch ids waiting for review, and the take loop that drains the
// back end's queue without overlapping calls.

export const MAX_PENDING_LAUNCHES = 8;

export function appendLaunches(pending: string[], ids: string[]): string[] {
  const out = [...pending];
  for (const id of ids) {
    if (out.length >= MAX_PENDING_LAUNCHES) break;
    if (!out.includes(id)) out.push(id);
  }
  return out;
}

/** Runs `take` once per request; a request during a running take runs it again afterwards. */
export function createTakeLoop(take: () => Promise<string[]>, onIds: (ids: string[]) => void): () => void {
  let running = false;
  let again = false;
  const run = async () => {
    running = true;
    do {
      again = false;
      try {
        onIds(await take());
      } catch {
        // Failures are ignored; the next event tries again.
      }
    } while (again);
    running = false;
  };
  return () => {
    if (running) again = true;
    else void run();
  };
}
