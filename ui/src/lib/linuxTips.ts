// The read-only Linux command tips: example commands by category, searched
// together with their titles and details in the current language.
import type { Texts } from "../i18n";

type TipTexts = Texts["linuxCommandTips"];
export type TipCategory = keyof TipTexts["categories"];
export type TipId = keyof TipTexts["tips"];

export interface Tip {
  id: TipId;
  category: TipCategory;
  command: string;
}

export const TIP_CATEGORIES: TipCategory[] = ["logs", "system", "files", "development", "kubernetes", "k3s", "docker"];

// Words a user types for a category that its label and commands may not contain.
const CATEGORY_WORDS: Record<TipCategory, string> = {
  logs: "log logs journal",
  system: "system service systemd",
  files: "file files folder directory",
  development: "dev git",
  kubernetes: "k8s kubernetes kubectl",
  k3s: "k3s kubernetes",
  docker: "docker compose container",
};

export const TIPS: Tip[] = [
  { id: "tailLog", category: "logs", command: "tail -n 80 -- ./app.log" },
  { id: "grepErrors", category: "logs", command: "grep -Einm 100 -- 'error|fatal|exception|failed|timeout' ./app.log" },
  { id: "followLog", category: "logs", command: "tail -n 50 -F -- ./app.log" },
  { id: "journalWarnings", category: "logs", command: "journalctl --since '30 min ago' -p warning -n 100 --no-pager" },
  { id: "journalUnit", category: "logs", command: "journalctl -u my-app.service -n 80 --no-pager" },
  { id: "serviceStatus", category: "system", command: "systemctl --no-pager status my-app.service" },
  { id: "diskFree", category: "system", command: "df -h" },
  { id: "memory", category: "system", command: "free -h" },
  { id: "uptime", category: "system", command: "uptime" },
  { id: "listening", category: "system", command: "ss -ltn" },
  { id: "currentFolder", category: "files", command: "pwd" },
  { id: "listFolder", category: "files", command: "ls -lah -- ." },
  { id: "fileDetails", category: "files", command: "ls -ld -- ./app.log" },
  { id: "headFile", category: "files", command: "head -n 80 -- ./app.log" },
  { id: "findProgram", category: "development", command: "command -v node" },
  { id: "recentCommits", category: "development", command: "git --no-pager log -5 --oneline" },
  { id: "changedFiles", category: "development", command: "git --no-optional-locks --no-pager diff --stat --no-ext-diff" },
  { id: "kubeContext", category: "kubernetes", command: "kubectl config current-context" },
  { id: "kubeNodes", category: "kubernetes", command: "kubectl get nodes" },
  { id: "kubePods", category: "kubernetes", command: "kubectl get pods -n my-namespace -o wide" },
  { id: "kubeDescribe", category: "kubernetes", command: "kubectl describe pod my-pod -n my-namespace" },
  { id: "kubeLogs", category: "kubernetes", command: "kubectl logs -n my-namespace my-pod -c my-container --tail=100" },
  { id: "kubePrevious", category: "kubernetes", command: "kubectl logs -n my-namespace my-pod -c my-container --previous --tail=100" },
  { id: "kubeEvents", category: "kubernetes", command: "kubectl get events -n my-namespace --field-selector type=Warning --sort-by=.metadata.creationTimestamp" },
  { id: "kubeRollout", category: "kubernetes", command: "kubectl rollout status deployment/my-app -n my-namespace --watch=false" },
  { id: "k3sVersion", category: "k3s", command: "k3s --version" },
  { id: "k3sNodes", category: "k3s", command: "k3s kubectl get nodes" },
  { id: "k3sSystemPods", category: "k3s", command: "k3s kubectl get pods -n kube-system" },
  { id: "k3sService", category: "k3s", command: "systemctl --no-pager status k3s" },
  { id: "k3sServerLogs", category: "k3s", command: "journalctl -u k3s -n 100 --no-pager" },
  { id: "k3sAgentLogs", category: "k3s", command: "journalctl -u k3s-agent -n 100 --no-pager" },
  { id: "dockerPs", category: "docker", command: "docker ps -a" },
  { id: "dockerLogs", category: "docker", command: "docker logs --tail 100 my-container" },
  { id: "dockerStats", category: "docker", command: "docker stats --no-stream my-container" },
  { id: "dockerDf", category: "docker", command: "docker system df" },
  { id: "composePs", category: "docker", command: "docker compose ps --all" },
  { id: "composeLogs", category: "docker", command: "docker compose logs --tail 100 my-service" },
];

/** Tips of the category (or all) whose text holds every word of the query. */
export function filterTips(texts: TipTexts, category: TipCategory | "all", query: string): Tip[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return TIPS.filter((tip) => {
    if (category !== "all" && tip.category !== category) return false;
    const { title, detail } = texts.tips[tip.id];
    const hay = [title, detail, tip.command, texts.categories[tip.category], CATEGORY_WORDS[tip.category]].join(" ").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}
