// The front end's lint: TypeScript's recommended rules and the React hooks rules (a hook's
// dependencies and the order of its calls are what a render relies on and the type check cannot see).
module.exports = {
  root: true,
  parser: "@typescript-eslint/parser",
  parserOptions: { ecmaVersion: 2022, sourceType: "module", ecmaFeatures: { jsx: true } },
  plugins: ["@typescript-eslint", "react-hooks"],
  extends: ["eslint:recommended", "plugin:@typescript-eslint/recommended", "plugin:react-hooks/recommended"],
  env: { browser: true, es2022: true },
  rules: {
    // A missing dependency is a stale value at run time: an error, like the order of the calls.
    "react-hooks/exhaustive-deps": "error",
  },
  reportUnusedDisableDirectives: true,
};
