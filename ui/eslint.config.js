// Lints the interface for the rules of hooks and for the one way its folders lean:
// `npx eslint .`, run by scripts/test.sh.
import path from "node:path";
import { fileURLToPath } from "node:url";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const UI = path.dirname(fileURLToPath(import.meta.url));

// The page's levels, lowest first: a file may import its own level and those
// below it, never one above. The texts know nothing; the shell's script, the
// page's wrappers of it and the command wrappers carry no logic of the page;
// the app frame (and the entry files beside it) put everything together.
const ORDER = ["i18n", "bridge", "platform", "api", "lib", "stores", "components", "features", "app", "entry"];

/** The level of a file of the page, or null for what has none (data files, tests). */
function levelOf(file) {
  const [top, second, ...rest] = path.relative(UI, file).split(path.sep);
  if (top === "bridge") return "bridge";
  if (top !== "src" || !second) return null;
  if (rest.length === 0) return /^(App|main)(\.tsx?)?$/.test(second) ? "entry" : null;
  return ORDER.includes(second) ? second : null;
}

const importOrder = {
  meta: {
    type: "problem",
    messages: {
      upward: "{{from}}/ sits below {{to}}/ (" + ORDER.join(" < ") + "): move what both need down to {{from}}/ or below, or this code up",
    },
  },
  create(context) {
    const from = levelOf(context.filename);
    if (!from) return {};
    const check = (source) => {
      // A lazy import() of a computed name is not followed.
      const spec = source?.type === "Literal" ? source.value
        : source?.type === "TemplateLiteral" && source.expressions.length === 0 ? source.quasis[0].value.cooked : null;
      if (typeof spec !== "string" || !(spec.startsWith(".") || spec.startsWith("/"))) return;
      const target = spec.startsWith("/") ? path.join(UI, spec) : path.resolve(path.dirname(context.filename), spec);
      const to = levelOf(target);
      if (to && ORDER.indexOf(to) > ORDER.indexOf(from)) context.report({ node: source, messageId: "upward", data: { from, to } });
    };
    return {
      ImportDeclaration: (n) => check(n.source),
      ExportNamedDeclaration: (n) => check(n.source),
      ExportAllDeclaration: (n) => check(n.source),
      ImportExpression: (n) => check(n.source),
    };
  },
};

export default [
  { ignores: ["dist/**", "node_modules/**", "bridge/**", "dev/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "test/**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { page: { rules: { "import-order": importOrder } } },
    rules: { "page/import-order": "error" },
  },
];
