// The AI assistant's logic: provider presets, stored settings, the request's
// messages, reply blocks and the refusals before sending. The panel only shows.
import type { AiChatMessage } from "../api/records";
import { KEYS } from "./storage";

export type ProviderId =
  | "deepseek" | "qwen" | "zhipu" | "kimi" | "doubao" | "hunyuan" | "siliconflow" | "openai" | "ollama" | "custom";

export interface ProviderPreset {
  id: ProviderId;
  name: string;
  nameZh: string;
  region: "cn" | "global" | "local";
  baseUrl: string;
  defaultModel: string;
  models: string[];
  needsKey: boolean;
}

export const PRESETS: ProviderPreset[] = [
  { id: "deepseek", name: "DeepSeek", nameZh: "深度求索", region: "cn", baseUrl: "https://api.deepseek.com/v1", defaultModel: "deepseek-chat", models: ["deepseek-chat", "deepseek-reasoner"], needsKey: true },
  { id: "qwen", name: "Qwen (DashScope)", nameZh: "通义千问（百炼）", region: "cn", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", defaultModel: "qwen-plus", models: ["qwen-plus", "qwen-max", "qwen-turbo", "qwen2.5-coder-32b-instruct"], needsKey: true },
  { id: "zhipu", name: "Zhipu GLM", nameZh: "智谱 GLM", region: "cn", baseUrl: "https://open.bigmodel.cn/api/paas/v4", defaultModel: "glm-4-plus", models: ["glm-4-plus", "glm-4-flash", "glm-4-air"], needsKey: true },
  { id: "kimi", name: "Kimi (Moonshot)", nameZh: "Kimi（月之暗面）", region: "cn", baseUrl: "https://api.moonshot.cn/v1", defaultModel: "moonshot-v1-8k", models: ["moonshot-v1-8k", "moonshot-v1-32k", "kimi-latest"], needsKey: true },
  { id: "doubao", name: "Doubao (Volcengine Ark)", nameZh: "豆包（火山方舟）", region: "cn", baseUrl: "https://ark.cn-beijing.volces.com/api/v3", defaultModel: "doubao-1-5-pro-32k-250115", models: ["doubao-1-5-pro-32k-250115", "doubao-1-5-lite-32k-250115"], needsKey: true },
  { id: "hunyuan", name: "Tencent Hunyuan", nameZh: "腾讯混元", region: "cn", baseUrl: "https://api.hunyuan.cloud.tencent.com/v1", defaultModel: "hunyuan-turbos-latest", models: ["hunyuan-turbos-latest", "hunyuan-pro"], needsKey: true },
  { id: "siliconflow", name: "SiliconFlow", nameZh: "硅基流动", region: "cn", baseUrl: "https://api.siliconflow.cn/v1", defaultModel: "deepseek-ai/DeepSeek-V3", models: ["deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1", "Qwen/Qwen2.5-Coder-32B-Instruct"], needsKey: true },
  { id: "openai", name: "OpenAI", nameZh: "OpenAI", region: "global", baseUrl: "https://api.openai.com/v1", defaultModel: "gpt-4o-mini", models: ["gpt-4o-mini", "gpt-4o", "o3-mini"], needsKey: true },
  { id: "ollama", name: "Ollama (Local)", nameZh: "Ollama（本地）", region: "local", baseUrl: "http://127.0.0.1:11434/v1", defaultModel: "qwen2.5-coder:7b", models: ["qwen2.5-coder:7b", "deepseek-r1:8b", "llama3.1"], needsKey: false },
  { id: "custom", name: "Custom OpenAI-Compatible", nameZh: "自定义 OpenAI 兼容", region: "global", baseUrl: "", defaultModel: "", models: [], needsKey: true },
];

export const AI_SETTINGS_KEY = KEYS.aiConfig;

export interface ProviderConfig {
  apiKey: string;
  baseUrl: string;
  model: string;
}

export interface AiSettings {
  providerId: ProviderId;
  includeContext: boolean;
  configs: Partial<Record<ProviderId, ProviderConfig>>;
}

export function preset(id: ProviderId): ProviderPreset {
  return PRESETS.find((p) => p.id === id) ?? PRESETS[0];
}

/** Stored settings, anything unreadable replaced by its default. */
export function readAiSettings(text: string | null): AiSettings {
  const out: AiSettings = { providerId: "deepseek", includeContext: true, configs: {} };
  let raw: unknown;
  try {
    raw = text ? JSON.parse(text) : null;
  } catch {
    return out;
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  if (typeof r.providerId === "string" && PRESETS.some((p) => p.id === r.providerId)) out.providerId = r.providerId as ProviderId;
  if (typeof r.includeContext === "boolean") out.includeContext = r.includeContext;
  if (r.configs && typeof r.configs === "object" && !Array.isArray(r.configs)) {
    for (const [id, c] of Object.entries(r.configs as Record<string, unknown>)) {
      if (!PRESETS.some((p) => p.id === id) || !c || typeof c !== "object") continue;
      const cc = c as Record<string, unknown>;
      out.configs[id as ProviderId] = {
        apiKey: typeof cc.apiKey === "string" ? cc.apiKey : "",
        baseUrl: typeof cc.baseUrl === "string" ? cc.baseUrl : preset(id as ProviderId).baseUrl,
        model: typeof cc.model === "string" ? cc.model : preset(id as ProviderId).defaultModel,
      };
    }
  }
  return out;
}

/** The active provider's key, base address and model. */
export function activeConfig(s: AiSettings): ProviderConfig {
  const p = preset(s.providerId);
  return s.configs[s.providerId] ?? { apiKey: "", baseUrl: p.baseUrl, model: p.defaultModel };
}

export type Refusal = { kind: "busy" } | { kind: "blank" } | { kind: "needKey"; provider: string } | { kind: "needConfig" };

/** Why a question may not be sent now, or null. */
export function sendRefusal(p: { text: string; pending: boolean; settings: AiSettings; locale: "en" | "zh" }): Refusal | null {
  if (p.pending) return { kind: "busy" };
  if (!p.text.trim()) return { kind: "blank" };
  const pre = preset(p.settings.providerId);
  const cfg = activeConfig(p.settings);
  if (pre.needsKey && !cfg.apiKey.trim()) return { kind: "needKey", provider: p.locale === "zh" ? pre.nameZh : pre.name };
  if (!cfg.baseUrl.trim() || !cfg.model.trim()) return { kind: "needConfig" };
  return null;
}

export const SYSTEM_PROMPT_EN =
  "You are Olvam's built-in senior Linux/DevOps engineer. Be concise and direct; prefer safe read-only diagnostic commands wrapped in ```bash fenced blocks.";
export const SYSTEM_PROMPT_ZH =
  "你是 Olvam 内置的资深 Linux/DevOps 工程师。回答简洁直接；优先给出安全的只读诊断命令，并放在 ```bash 代码块中。";

export interface ChatEntry {
  role: "user" | "assistant";
  content: string;
  reasoning?: string | null;
  model?: string;
}

export interface PaneContext {
  title: string | null;
  output: string;
}

/** The request: the system message, the last 6 messages before this one, then the new question with its context block. */
export function buildChatMessages(p: {
  history: ChatEntry[];
  question: string;
  context: PaneContext | null;
  locale: "en" | "zh";
}): AiChatMessage[] {
  const system: AiChatMessage = { role: "system", content: p.locale === "zh" ? SYSTEM_PROMPT_ZH : SYSTEM_PROMPT_EN };
  const earlier = p.history.slice(-6).map((m) => ({ role: m.role, content: m.content }));
  let question = p.question;
  if (p.context) {
    question += `\n\n[Active terminal recent output (${p.context.title || "terminal"})]\n\`\`\`\n${p.context.output}\n\`\`\``;
  }
  return [system, ...earlier, { role: "user", content: question }];
}

export type ReplyBlock = { kind: "text"; text: string } | { kind: "code"; lang: string; code: string };

const FENCE = /```([A-Za-z0-9_-]*)\r?\n([\s\S]*?)```/g;

/** A reply as text and code blocks; a fence without a language is "sh"; empty parts are dropped. */
export function replyBlocks(reply: string): ReplyBlock[] {
  const out: ReplyBlock[] = [];
  let at = 0;
  for (const m of reply.matchAll(FENCE)) {
    const before = reply.slice(at, m.index);
    if (before.trim()) out.push({ kind: "text", text: before });
    if (m[2].trim()) out.push({ kind: "code", lang: m[1] || "sh", code: m[2] });
    at = (m.index ?? 0) + m[0].length;
  }
  const rest = reply.slice(at);
  if (rest.trim()) out.push({ kind: "text", text: rest });
  return out;
}

/** What Insert and Run hand the pane: carriage returns removed, trimmed; empty means nothing. */
export function commandText(code: string): string {
  return code.replace(/\r/g, "").trim();
}
