// Texts of the keyboard-interactive prompt dialog, in both languages.
import type { Widen } from "./en";

const en = {
  title: "SSH authentication",
  hopOf: (hop: number, total: number) => `Hop ${hop} of ${total}`,
  waiting: (n: number) => `${n} authentication requests waiting`,
  response: (n: number) => `Response ${n}`,
  send: "Send to server",
  cancel: "Cancel connection",
  failed: "Could not answer this authentication request. Check whether the connection is still open.",
};

const zh: Widen<typeof en> = {
  title: "SSH 认证",
  hopOf: (hop: number, total: number) => `第 ${hop} 跳，共 ${total} 跳`,
  waiting: (n: number) => `${n} 个认证请求等待中`,
  response: (n: number) => `回答 ${n}`,
  send: "发送到服务器",
  cancel: "取消连接",
  failed: "无法回答此认证请求。请检查连接是否仍然打开。",
};

export const authPromptTexts = { en, zh };
