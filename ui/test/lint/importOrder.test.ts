// The page's import order, lib < stores < components < features < app with
// the texts, the shell's script, its wrappers and the command wrappers below
// lib, as the lint holds it: a file that imports one level up is refused, in
// every form an import takes; imports down or within a level pass.
import path from "node:path";
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

const UI = path.resolve(__dirname, "../..");
let eslint: ESLint;

/** The import-order findings for `code` as if it were the file at `file` (relative to ui/). */
async function findings(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: path.join(UI, file) });
  return result.messages.filter((m) => m.ruleId === "page/import-order" || m.fatal).map((m) => m.message);
}

beforeAll(() => {
  eslint = new ESLint({ cwd: UI });
});

describe("the page's import order", () => {
  it.each([
    ["src/i18n/probe.ts", "../../bridge/bridge.js", "i18n/ sits below bridge/"],
    ["src/platform/probe.ts", "../api/commands", "platform/ sits below api/"],
    ["src/api/probe.ts", "../lib/errors", "api/ sits below lib/"],
    ["src/lib/probe.ts", "../stores/workspace", "lib/ sits below stores/"],
    ["src/stores/probe.ts", "../components/ui", "stores/ sits below components/"],
    ["src/components/sidebar/probe.ts", "../../features/TerminalView", "components/ sits below features/"],
    ["src/features/files/probe.ts", "../../app/Workspace", "features/ sits below app/"],
    ["src/app/probe.ts", "../App", "app/ sits below entry/"],
    ["src/stores/probe.ts", "/src/app/Workspace", "stores/ sits below app/"],
  ])("refuses %s importing %s", async (file, spec, refusal) => {
    for (const code of [
      `import { x } from "${spec}";`,
      `import type { X } from "${spec}";`,
      `export { x } from "${spec}";`,
      `export * from "${spec}";`,
      `const later = () => import("${spec}");`,
      `const later = () => import(\`${spec}\`);`,
    ]) {
      const found = await findings(file, code);
      expect(found, code).toHaveLength(1);
      expect(found[0], code).toContain(refusal);
    }
  }, 60_000);

  it.each([
    ["src/lib/probe.ts", "./errors"],
    ["src/lib/probe.ts", "../api/commands"],
    ["src/lib/probe.ts", "../i18n/en"],
    ["src/lib/probe.ts", "../buildFeatures.json"],
    ["src/platform/probe.ts", "../../bridge/bridge.js"],
    ["src/features/files/probe.ts", "../../components/ui"],
    ["src/components/sidebar/probe.ts", "../hooks"],
    ["src/App.tsx", "./app/Frame"],
    ["src/stores/probe.ts", "zustand"],
    ["test/lib/probe.test.ts", "../../src/app/Workspace"],
  ])("lets %s import %s", async (file, spec) => {
    expect(await findings(file, `import { x } from "${spec}";`)).toEqual([]);
  });
});
