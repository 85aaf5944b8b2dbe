// Whether a command looks destructive: the quick commands and the assistant's
// Run both ask before sending such a text. A word counts behind a quote or a
// backslash too ("\rm" skips an alias, "'rm'" is still rm); asking once too
// often costs a click, missing one can cost a server.

const BEFORE = String.raw`(^|[\s;&|(\x60$\\"'])`;
const AFTER = String.raw`(?=$|[\s;&|)\x60"'])`;
const WORD = new RegExp(`${BEFORE}(?:\\S*\\/)?(?:rm|mkfs(?:\\.[A-Za-z0-9]+)?|dd|shutdown|reboot|poweroff|halt)${AFTER}`);
const KILL9 = new RegExp(`${BEFORE}(?:\\S*\\/)?kill\\s+(?:-9|-KILL|-SIGKILL|-s\\s+(?:9|KILL|SIGKILL))${AFTER}`);
const CHMOD777 = new RegExp(`${BEFORE}(?:\\S*\\/)?chmod\\s+(?:-R\\s+777|777\\s+-R)${AFTER}`);
const FORK_BOMB = /:\s*\(\s*\)\s*\{/;

export function looksDestructive(text: string): boolean {
  return WORD.test(text) || KILL9.test(text) || CHMOD777.test(text) || FORK_BOMB.test(text);
}
