// Lints the interface for the rules of hooks and for the one way its folders lean:
// `npx eslint .`, run by scripts/test.sh.
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The shared parts of the page never reach up into a feature: the app frame puts them together.
const FEATURES = "(^|/)features(/|$)";
const featuresUp = "components/ is used by the features and the app frame; a part that needs a feature belongs in app/";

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
    files: ["src/components/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [{ regex: FEATURES, message: featuresUp }] }],
      // A lazy import() is not an import declaration: the rule above never sees it.
      "no-restricted-syntax": ["error", { selector: `ImportExpression[source.value=/${FEATURES.replaceAll("/", "\\/")}/]`, message: featuresUp }],
    },
  },
];
