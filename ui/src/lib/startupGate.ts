// The start-up gate: ask for the recorded status, offer a retry on recovery.
import type { RecoveryReason, StartupStatus } from "../api/records";

export type GateReason = RecoveryReason | "unavailable";
export type GateState =
  | { phase: "loading" }
  | { phase: "ready" }
  | { phase: "recovery"; reason: GateReason; dataDirectory: string | null; retrying: boolean };

export function gateFromStatus(status: StartupStatus): GateState {
  if (status.status === "ready") return { phase: "ready" };
  return { phase: "recovery", reason: status.reason, dataDirectory: status.dataDirectory ?? null, retrying: false };
}

export const UNAVAILABLE: GateState = { phase: "recovery", reason: "unavailable", dataDirectory: null, retrying: false };

export async function checkStartup(call: () => Promise<StartupStatus>): Promise<GateState> {
  try {
    return gateFromStatus(await call());
  } catch {
    return UNAVAILABLE;
  }
}
