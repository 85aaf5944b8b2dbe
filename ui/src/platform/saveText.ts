// Hands a text to the user as a file under a proposed name: the window shell
// asks where to save it and writes it there.
import { saveTextFile as save } from "./bridge";

/** The saved path, or null when the user cancelled; rejects with the failure text. */
export function saveTextFile(name: string, text: string): Promise<string | null> {
  return save(name, text);
}
