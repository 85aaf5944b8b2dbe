// Texts of the update check, its badge and its dialog, in both languages.
import type { Widen } from "./en";

const en = {
  checking: (host: string) => `Checking ${host} for updates...`,
  failedTitle: "Update Check Failed",
  upToDate: "You're Up to Date",
  upToDateBody: (v: string) => `Version ${v} is the latest release.`,
  availableTitle: (v: string) => `Update Available: v${v}`,
  current: (v: string) => `Current version: v${v}`,
  important: "Important",
  published: (d: string) => `Published ${d}`,
  releaseNotes: "Release Notes",
  defaultNotes: "Includes stability improvements and bug fixes.",
  skip: "Skip Version",
  notNow: "Not Now",
  updateNow: "Update Now",
  downloadPage: "Download Page",
  retry: "Retry",
  close: "Close",
  badge: (v: string) => `Update available: v${v}`,
  stages: {
    connecting: "Connecting to update server...",
    downloading: "Downloading installer...",
    verifying: "Verifying SHA-256 checksum...",
    launching: "Launching installer...",
  } as Record<string, string>,
  launched: (path: string) => `Installer downloaded and launched: ${path}`,
};

const zh: Widen<typeof en> = {
  checking: (host: string) => `正在从 ${host} 检查更新...`,
  failedTitle: "检查更新失败",
  upToDate: "已是最新版本",
  upToDateBody: (v: string) => `版本 ${v} 是最新发布版本。`,
  availableTitle: (v: string) => `发现新版本：v${v}`,
  current: (v: string) => `当前版本：v${v}`,
  important: "重要更新",
  published: (d: string) => `发布于 ${d}`,
  releaseNotes: "更新说明",
  defaultNotes: "包含稳定性改进和问题修复。",
  skip: "跳过此版本",
  notNow: "以后再说",
  updateNow: "立即更新",
  downloadPage: "下载页面",
  retry: "重试",
  close: "关闭",
  badge: (v: string) => `有可用更新：v${v}`,
  stages: {
    connecting: "正在连接更新服务器...",
    downloading: "正在下载安装程序...",
    verifying: "正在校验 SHA-256...",
    launching: "正在启动安装程序...",
  } as Record<string, string>,
  launched: (path: string) => `安装程序已下载并启动：${path}`,
};

export const updatesTexts = { en, zh };
