// Entry point for test scripts elsewhere in the tree (see oidc-provider.mjs).
export { chromium } from 'playwright-core';
