import { useCallback, useRef, useState } from "react";
import type { FileEntry } from "../../api/records";
import { errorText } from "../../lib/errors";

export interface Listing {
  dir: string | null;
  entries: FileEntry[];
  error: string | null;
  loading: boolean;
}

/** One side's listing; only the newest request may change it. */
export function useListing() {
  const [state, setState] = useState<Listing>({ dir: null, entries: [], error: null, loading: false });
  const seq = useRef(0);
  const current = useRef(state);
  current.current = state;
  const load = useCallback(async (path: string, fetch: (p: string) => Promise<FileEntry[]>, accept: () => boolean = () => true) => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const entries = await fetch(path);
      if (mine !== seq.current || !accept()) return false;
      setState({ dir: path, entries, error: null, loading: false });
      return true;
    } catch (err) {
      if (mine !== seq.current || !accept()) return false;
      setState((s) => ({ ...s, error: errorText(err), loading: false }));
      return false;
    }
  }, []);
  const setError = useCallback((error: string | null) => setState((s) => ({ ...s, error })), []);
  return { listing: state, current, load, setError };
}
