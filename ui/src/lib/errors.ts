// What a failure says, as the user is shown it. The back end rejects with its
// error text; a thrown Error (or anything with a message) shows that message.

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}
