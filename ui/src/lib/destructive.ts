// Whether a command looks destructive: the quick commands and the assistant's
// Run both ask before sending such a text.

const WORD = /(^|[\s;&|(`$])(?:\S*\/)?(?:rm|mkfs(?:\.[A-Za-z0-9]+)?|dd|shutdown|reboot|poweroff|halt)(?=$|[\s;&|)`])/;
const KILL9 = /(^|[\s;&|(])(?:\S*\/)?kill\s+-9(?=$|\s)/;
const CHMOD777 = /(^|[\s;&|(])(?:\S*\/)?chmod\s+-R\s+777(?=$|\s)/;
const FORK_BOMB = /:\s*\(\s*\)\s*\{/;

export function looksDestructive(text: string): boolean {
  return WORD.test(text) || KILL9.test(text) || CHMOD777.test(text) || FORK_BOMB.test(text);
}
