// Every word a component shows comes from the message tables, so the Chinese
// interface has no English left in it: the components' JSX text and the
// literal texts they hand to visible attributes are scanned, and the two
// tables are compared key by key.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { en } from "../../src/i18n/en";
import { zh } from "../../src/i18n/zh";
import { aiTexts } from "../../src/i18n/ai";
import { authPromptTexts } from "../../src/i18n/authPrompt";
import { updatesTexts } from "../../src/i18n/updates";

const SRC = join(__dirname, "../../src");
/** Attributes whose text the user reads or hears. */
const VISIBLE_ATTRIBUTES = new Set(["title", "placeholder", "aria-label", "label", "alt"]);
/** Texts that are the same in every language: names, units and key names, not words to translate. */
const SAME_IN_EVERY_LANGUAGE = new Set([
  "SSH", "FTP/FTPS", "Ctrl+C", "Ctrl+Shift+K", "OpenSSH", "PuTTY", "Xshell", "AWS EC2",
  "DigitalOcean Droplets", "Azure Virtual Machines", "CPU", "Kubernetes", "Docker / Compose",
  // The language switch names each language in itself.
  "中文", "EN",
]);

function componentFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return componentFiles(path);
    return path.endsWith(".tsx") ? [path] : [];
  });
}

/** The literal texts an expression can evaluate to: `a ? "x" : "y"`, `ok && "x"`, `` `x ${n}` ``. */
function resultLiterals(e: ts.Expression | undefined): string[] {
  if (!e) return [];
  if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return [e.text];
  if (ts.isTemplateExpression(e)) return [e.head.text, ...e.templateSpans.map((s) => s.literal.text)];
  if (ts.isParenthesizedExpression(e)) return resultLiterals(e.expression);
  if (ts.isConditionalExpression(e)) return [...resultLiterals(e.whenTrue), ...resultLiterals(e.whenFalse)];
  if (ts.isBinaryExpression(e)) {
    const op = e.operatorToken.kind;
    if (op === ts.SyntaxKind.AmpersandAmpersandToken) return resultLiterals(e.right);
    if (op === ts.SyntaxKind.BarBarToken || op === ts.SyntaxKind.QuestionQuestionToken)
      return [...resultLiterals(e.left), ...resultLiterals(e.right)];
  }
  return [];
}

const hasWord = (text: string) => /\p{L}{2}/u.test(text);

// Each component is parsed once for both scans: parsing them all is most of the work.
const parsed = new Map<string, ts.SourceFile>();
function parse(fileName: string, source: string): ts.SourceFile {
  const key = `${fileName}\0${source}`;
  let file = parsed.get(key);
  if (!file) parsed.set(key, (file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX)));
  return file;
}

export function literalTexts(source: string, fileName = "c.tsx"): string[] {
  const file = parse(fileName, source);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node)) found.push(node.text.trim());
    else if (ts.isJsxExpression(node) && (ts.isJsxElement(node.parent) || ts.isJsxFragment(node.parent)))
      found.push(...resultLiterals(node.expression));
    else if (ts.isJsxAttribute(node) && VISIBLE_ATTRIBUTES.has(node.name.getText(file)) && node.initializer) {
      const init = node.initializer;
      found.push(...(ts.isStringLiteral(init) ? [init.text] : ts.isJsxExpression(init) ? resultLiterals(init.expression) : []));
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found.filter((t) => hasWord(t) && !SAME_IN_EVERY_LANGUAGE.has(t.trim()));
}

function leaves(table: unknown, prefix = ""): Map<string, unknown> {
  const out = new Map<string, unknown>();
  if (typeof table !== "object" || table === null || Array.isArray(table)) {
    out.set(prefix, table);
    return out;
  }
  for (const [key, value] of Object.entries(table)) {
    for (const [k, v] of leaves(value, prefix ? `${prefix}.${key}` : key)) out.set(k, v);
  }
  return out;
}

/** Native `<select>`s: WebKitGTK opens their lists as GTK menus in the desktop's light theme. */
function nativeSelects(source: string, fileName = "c.tsx"): number {
  const file = parse(fileName, source);
  let count = 0;
  const visit = (node: ts.Node) => {
    if ((ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) && node.tagName.getText(file) === "select") count++;
    ts.forEachChild(node, visit);
  };
  visit(file);
  return count;
}

describe("controls", () => {
  it("draws every drop-down list in the page, none as a native one", { timeout: 60_000 }, () => {
    expect(nativeSelects('<div><select className="field"><option /></select></div>')).toBe(1);
    expect(nativeSelects("<Listbox value={v} options={o} onChange={f} />")).toBe(0);
    const native = componentFiles(SRC).filter((path) => nativeSelects(readFileSync(path, "utf8"), path) > 0);
    expect(native.map((path) => relative(SRC, path))).toEqual([]);
  });
});

describe("message tables", () => {
  it("finds a literal text wherever a component shows one", () => {
    const cases: [string, string[]][] = [
      ["<b>Save</b>", ["Save"]],
      ['<b>{busy ? "Saving" : t.save}</b>', ["Saving"]],
      ['<b>{failed && "Could not save"}</b>', ["Could not save"]],
      ['<i title="Log markers" aria-label={`Menu ${n}`} placeholder={t.x} className="text-fg" />', ["Log markers", "Menu "]],
      ['<b>{kind === "error" ? t.a : t.b} · ● {n}</b>', []],
      ["<kbd>Ctrl+Shift+K</kbd>", []],
    ];
    for (const [source, texts] of cases) expect(literalTexts(source), source).toEqual(texts);
  });

  // Parsing every component is real work: on a loaded machine it outlasts the default 5 s.
  it("is where every component takes its visible texts from", { timeout: 60_000 }, () => {
    const untranslated = componentFiles(SRC).flatMap((path) =>
      literalTexts(readFileSync(path, "utf8"), path).map((text) => `${relative(SRC, path)}: ${JSON.stringify(text)}`));
    expect(untranslated).toEqual([]);
  });

  it.each([
    ["main", { en, zh }],
    ["keyboard-interactive prompt", authPromptTexts],
    ["update", updatesTexts],
    ["AI assistant", aiTexts],
  ] as [string, { en: unknown; zh: unknown }][])("%s table: the same keys in English and Chinese, translated except for names and key labels", (_, table) => {
    const english = leaves(table.en);
    const chinese = leaves(table.zh);
    expect([...chinese.keys()].sort()).toEqual([...english.keys()].sort());
    const same = [...english].filter(([key, value]) =>
      typeof value === "string" && value === chinese.get(key) && hasWord(value) && !SAME_IN_EVERY_LANGUAGE.has(value));
    expect(same.map(([key]) => key)).toEqual([]);
  });

  it("groups the main table in its sections; the prompt, update and AI texts are their panels' own", () => {
    expect(Object.keys(en).sort()).toEqual([
      "appName", "appSubtitle", "startup", "clientSettings", "remoteEdit", "chrome", "tabDocking", "terminalLogs",
      "linuxCommandTips", "commandPacks", "quickCommands", "splitLayouts", "workspaceUI", "appearanceSettings",
      "sessionTools", "tmuxSessions", "profileImport", "desktopNav", "desktopLaunch", "hostOverview", "connectionGuide",
      "projectWorkspace", "route", "titleBar", "sidebar", "modal", "terminal", "broadcast", "files", "transfers", "palette",
    ].sort());
  });
});
