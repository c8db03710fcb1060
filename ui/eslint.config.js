// ESLint for the page: TypeScript's rules and React's rules of hooks
// (which catch effects and callbacks that read stale values).
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  globalIgnores(["dist/"]),
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { globals: globals.browser },
    rules: {
      // The check passes only when ESLint says nothing: a missing effect
      // dependency is an error, not a warning to scroll past.
      "react-hooks/exhaustive-deps": "error",
      // These two keep code fit for the React Compiler, which the page does
      // not use. The grid reads refs while it renders on purpose (the
      // recycled row slots, the scroll offset taken once, the latest props
      // that its stable event handlers read), and a hook that subscribes to
      // a store checks once after subscribing whether it has already
      // finished; a folder of the tree opens when the selection moves
      // inside it.
      "react-hooks/refs": "off",
      "react-hooks/set-state-in-effect": "off",
    },
  },
  {
    // The browser tests and their tools run in Node (and hand functions to
    // the page).
    files: ["**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
