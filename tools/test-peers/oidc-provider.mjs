// Entry point for test scripts elsewhere in the tree: Node resolves bare package names from the
// importing file's folder upwards, so scripts under tests/ import the peers through these files.
export { default as Provider } from 'oidc-provider';
