#!/usr/bin/env node
// Signs a user in at a test OpenID Connect provider (provider.mjs) with the authorization-code flow
// and PKCE, the way a browser would, but scripted: it follows the redirects with a cookie jar,
// submits the provider's login and consent forms, catches the redirect to the client's redirect
// URI and exchanges the code at the token endpoint.
//
// Usage: node tests/support/oidc/code_flow.mjs --issuer URL [--client-id tovek]
//          [--redirect-uri http://127.0.0.1:1/callback] [--scope "openid offline_access profile"]
//          [--login alice] [--prompt consent]
// Prints the token answer as one JSON line on stdout, with an added "expiry" (RFC 3339, from
// expires_in). Fails with a message on stderr and exit status 1.
import { createHash, randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    issuer: { type: 'string' },
    'client-id': { type: 'string', default: 'tovek' },
    'redirect-uri': { type: 'string', default: 'http://127.0.0.1:1/callback' },
    scope: { type: 'string', default: 'openid offline_access profile' },
    login: { type: 'string', default: 'alice' },
    prompt: { type: 'string' },
  },
});
if (!opt.issuer) {
  console.error('code_flow: --issuer is required');
  process.exit(1);
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const jar = new Map();

async function request(url, init = {}) {
  const headers = new Headers(init.headers || {});
  if (jar.size) headers.set('cookie', [...jar].map(([k, v]) => `${k}=${v}`).join('; '));
  const res = await fetch(url, { ...init, headers, redirect: 'manual' });
  for (const c of res.headers.getSetCookie()) {
    const [pair] = c.split(';');
    const i = pair.indexOf('=');
    const name = pair.slice(0, i).trim();
    const value = pair.slice(i + 1).trim();
    if (/expires=Thu, 01 Jan 1970/i.test(c) || value === '') jar.delete(name);
    else jar.set(name, value);
  }
  return res;
}

async function main() {
  const discovery = await (await fetch(new URL('.well-known/openid-configuration', opt.issuer.replace(/\/?$/, '/')))).json();
  const verifier = b64url(randomBytes(32));
  const challenge = b64url(createHash('sha256').update(verifier).digest());
  const state = b64url(randomBytes(24));
  const nonce = b64url(randomBytes(24));

  const auth = new URL(discovery.authorization_endpoint);
  const q = {
    response_type: 'code',
    client_id: opt['client-id'],
    redirect_uri: opt['redirect-uri'],
    scope: opt.scope,
    state,
    nonce,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  };
  if (opt.prompt) q.prompt = opt.prompt;
  for (const [k, v] of Object.entries(q)) auth.searchParams.set(k, v);

  const redirectBase = new URL(opt['redirect-uri']);
  let res = await request(auth);
  for (let step = 0; step < 20; step += 1) {
    if (res.status >= 300 && res.status < 400) {
      const next = new URL(res.headers.get('location'), res.url || auth);
      if (next.origin === redirectBase.origin && next.pathname === redirectBase.pathname) {
        const p = next.searchParams;
        if (p.get('error')) throw new Error(`provider error: ${p.get('error')} ${p.get('error_description') || ''}`);
        if (p.get('state') !== state) throw new Error('state mismatch');
        return exchange(discovery, p.get('code'), verifier);
      }
      res = await request(next);
      continue;
    }
    const html = await res.text();
    if (res.status !== 200) throw new Error(`unexpected ${res.status} from ${res.url}: ${html.slice(0, 200)}`);
    const form = /action="(\/interaction\/[^"]+\/(login|confirm))"/.exec(html);
    if (!form) throw new Error(`no sign-in form at ${res.url}`);
    const body = form[2] === 'login' ? new URLSearchParams({ login: opt.login }) : new URLSearchParams();
    res = await request(new URL(form[1], opt.issuer), {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body,
    });
  }
  throw new Error('too many redirects');
}

async function exchange(discovery, code, verifier) {
  const res = await fetch(discovery.token_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      code,
      redirect_uri: opt['redirect-uri'],
      client_id: opt['client-id'],
      code_verifier: verifier,
    }),
  });
  const tok = await res.json();
  if (!res.ok) throw new Error(`token endpoint: ${res.status} ${JSON.stringify(tok)}`);
  if (tok.expires_in) tok.expiry = new Date(Date.now() + tok.expires_in * 1000).toISOString();
  process.stdout.write(`${JSON.stringify(tok)}\n`);
}

main().catch((err) => {
  console.error(`code_flow: ${err.message}`);
  process.exit(1);
});
