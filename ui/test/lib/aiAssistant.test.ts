import { describe, expect, it } from "vitest";
import {
  SYSTEM_PROMPT_EN, activeConfig, buildChatMessages, commandText, readAiSettings, replyBlocks, sendRefusal,
  type AiSettings, type ChatEntry,
} from "../../src/lib/aiAssistant";
import { looksDestructive } from "../../src/lib/destructive";

describe("reply blocks", () => {
  it("splits fences into code blocks, untagged ones as sh, dropping empty parts", () => {
    const reply = "Check it:\n```bash\nuptime\n```\n```\ndf -h\n```\n  \n```python\n```";
    expect(replyBlocks(reply)).toEqual([
      { kind: "text", text: "Check it:\n" },
      { kind: "code", lang: "bash", code: "uptime\n" },
      { kind: "code", lang: "sh", code: "df -h\n" },
    ]);
    expect(replyBlocks("<b>not html</b>")).toEqual([{ kind: "text", text: "<b>not html</b>" }]);
    expect(replyBlocks("```my-lang_2\nx\n```")).toEqual([{ kind: "code", lang: "my-lang_2", code: "x\n" }]);
    // A language with other characters is no fence opener.
    expect(replyBlocks("```c++\nx\n```").every((b) => b.kind === "text")).toBe(true);
    // A service that ends its lines with CR LF still opens a fence; the pane gets the text without CRs.
    expect(replyBlocks("Run:\r\n```bash\r\nuptime\r\n```\r\n")).toEqual([
      { kind: "text", text: "Run:\r\n" },
      { kind: "code", lang: "bash", code: "uptime\r\n" },
    ]);
  });
  it("hands the pane trimmed text without carriage returns", () => {
    expect(commandText("  ls -la\r\n")).toBe("ls -la");
    expect(commandText(" \r\n ")).toBe("");
  });
});

describe("request building", () => {
  const history: ChatEntry[] = Array.from({ length: 8 }, (_, i) => ({
    role: i % 2 ? "assistant" : "user", content: `m${i}`, reasoning: "r", model: "x",
  }));
  it("sends the system text, the last six messages and the question with its context block", () => {
    const msgs = buildChatMessages({ history, question: "why?", context: { title: "web-1", output: "boom" }, locale: "en" });
    expect(msgs[0]).toEqual({ role: "system", content: SYSTEM_PROMPT_EN });
    expect(msgs.slice(1, 7).map((m) => m.content)).toEqual(["m2", "m3", "m4", "m5", "m6", "m7"]);
    expect(msgs[1]).toEqual({ role: "user", content: "m2" });
    expect(msgs[7]).toEqual({
      role: "user",
      content: "why?\n\n[Active terminal recent output (web-1)]\n```\nboom\n```",
    });
    expect(SYSTEM_PROMPT_EN.endsWith("wrapped in ```bash fenced blocks.")).toBe(true);
  });
  it("sends the question unchanged without an active pane and names an untitled pane terminal", () => {
    expect(buildChatMessages({ history: [], question: "hi", context: null, locale: "en" }).at(-1)!.content).toBe("hi");
    expect(buildChatMessages({ history: [], question: "hi", context: { title: null, output: "o" }, locale: "zh" }).at(-1)!.content)
      .toContain("[Active terminal recent output (terminal)]");
  });
});

describe("settings and refusals", () => {
  it("reads stored settings, defaulting what is missing or wrong", () => {
    expect(readAiSettings(null)).toEqual({ providerId: "deepseek", includeContext: true, configs: {} });
    expect(readAiSettings("{broken")).toEqual({ providerId: "deepseek", includeContext: true, configs: {} });
    const s = readAiSettings(JSON.stringify({
      providerId: "nope", includeContext: false,
      configs: { ollama: { apiKey: 3, model: "llama3.1" }, bogus: { apiKey: "k" } },
    }));
    expect(s.providerId).toBe("deepseek");
    expect(s.includeContext).toBe(false);
    // The local provider is reached on the loopback address itself, not through a name lookup of "localhost".
    expect(s.configs).toEqual({ ollama: { apiKey: "", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.1" } });
    expect(activeConfig({ providerId: "openai", includeContext: true, configs: {} }))
      .toEqual({ apiKey: "", baseUrl: "https://api.openai.com/v1", model: "gpt-4o-mini" });
  });
  it("refuses while pending, blank text, a missing key of a hosted provider, or an empty address or model", () => {
    const base = (p: Partial<AiSettings>): AiSettings => ({ providerId: "deepseek", includeContext: true, configs: {}, ...p });
    const ask = (text: string, settings: AiSettings, pending = false) => sendRefusal({ text, pending, settings, locale: "en" });
    expect(ask("hi", base({}), true)).toEqual({ kind: "busy" });
    expect(ask("  \n", base({}))).toEqual({ kind: "blank" });
    expect(ask("hi", base({}))).toEqual({ kind: "needKey", provider: "DeepSeek" });
    expect(ask("hi", base({ providerId: "ollama" }))).toBeNull(); // the local provider needs no key
    expect(ask("hi", base({ providerId: "custom", configs: { custom: { apiKey: "k", baseUrl: "", model: "m" } } })))
      .toEqual({ kind: "needConfig" });
    expect(ask("hi", base({ configs: { deepseek: { apiKey: "k", baseUrl: "https://x", model: " " } } })))
      .toEqual({ kind: "needConfig" });
  });
});

describe("destructive commands", () => {
  it.each([
    ["rm -rf /tmp/x", true], ["sudo /bin/rm x", true], ["mkfs.ext4 /dev/sdb1", true], ["dd if=/dev/zero of=/dev/sda", true],
    ["systemctl reboot", true], ["kill -9 1234", true], ["chmod -R 777 /", true], [":(){ :|:& };:", true],
    ["ls -la", false], ["echo ai-ok", false], ["grep -r firmware .", false], ["kill 1234", false], ["chmod 644 f", false],
    ["rmdir empty", false], ["cat add.txt", false],
  ])("%s → %s", (cmd, destructive) => {
    expect(looksDestructive(cmd)).toBe(destructive);
  });
});
