#!/usr/bin/env node
// An OpenID Connect provider for the browser sign-in tests, on a free port of 127.0.0.1.
//
// Usage: node idp.mjs
// Clients: "tovek" (public, PKCE, any loopback redirect port), "tovek-held" (the same, but its
// code exchanges wait until POST /test/release-exchanges, at most 60 s, so a test can act while an
// exchange is under way however busy the machine is) and "tovek-confidential"
// (client_secret_basic, so a public-client code exchange is refused).
// Interaction: /interaction/<uid> shows a login form (field "login", button "Sign in"), then a
// consent form with the buttons "Allow" and "Deny"; Deny ends the flow with access_denied.
// Prints {"issuer": "..."} on stdout once listening; SIGTERM ends it.
import http from 'node:http';
import path from 'node:path';
import { generateKeyPairSync } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.TOVEK_TEST_PEERS || path.join(here, '../../../tools/test-peers');
const { default: Provider } = await import(path.join(peers, 'node_modules/oidc-provider/lib/index.js'));

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const loopback = ['http://127.0.0.1/callback'];
const provider = new Provider(issuer, {
  clients: [
    ...['tovek', 'tovek-held'].map((id) => ({ client_id: id, application_type: 'native',
      token_endpoint_auth_method: 'none', grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], redirect_uris: loopback })),
    { client_id: 'tovek-confidential', client_secret: 'a-test-secret', application_type: 'native',
      token_endpoint_auth_method: 'client_secret_basic',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'], redirect_uris: loopback },
  ],
  jwks: { keys: [{ ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256', kid: 'k1' }] },
  cookies: { keys: ['browser-test-cookie-key'] },
  scopes: ['openid', 'offline_access', 'profile'],
  claims: { openid: ['sub'], profile: ['name'] },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, name: id }) }),
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, i) => `/interaction/${i.uid}` },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
});

const html = (res, body) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<!DOCTYPE html><html><head><title>Test provider</title></head><body>${body}</body></html>`);
};
const formOf = async (req) => {
  let raw = '';
  for await (const c of req) raw += c;
  return new URLSearchParams(raw);
};

async function interaction(req, res, uid, step) {
  const { prompt, params, session, grantId } = await provider.interactionDetails(req, res);
  if (req.method === 'GET') {
    if (prompt.name === 'login') {
      return html(res, `<form method="post" action="/interaction/${uid}/login">
<input name="login" placeholder="user name"><button type="submit">Sign in</button></form>`);
    }
    return html(res, `<form method="post" action="/interaction/${uid}/allow"><button type="submit">Allow</button></form>
<form method="post" action="/interaction/${uid}/deny"><button type="submit">Deny</button></form>`);
  }
  const form = await formOf(req);
  if (step === 'login') {
    return provider.interactionFinished(req, res, { login: { accountId: form.get('login') } });
  }
  if (step === 'deny') {
    return provider.interactionFinished(req, res,
      { error: 'access_denied', error_description: 'End-User aborted interaction' });
  }
  const grant = grantId ? await provider.Grant.find(grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  grant.addOIDCScope(String(params.scope || 'openid'));
  const missing = prompt.details || {};
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  return provider.interactionFinished(req, res, { consent: { grantId: await grant.save() } },
    { mergeWithLastSubmission: true });
}

// Held code exchanges of "tovek-held". A release that finds none waiting lets the next one through.
const held = new Set();
let releasedEarly = false;
const holdExchange = () => {
  if (releasedEarly) {
    releasedEarly = false;
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      held.delete(done);
      resolve();
    };
    const timer = setTimeout(done, 60000);
    held.add(done);
  });
};
const releaseExchanges = () => {
  if (held.size === 0) releasedEarly = true;
  for (const done of [...held]) done();
};

const callback = provider.callback();
server.on('request', async (req, res) => {
  const m = /^\/interaction\/([^/?]+)(?:\/(login|allow|deny))?/.exec(req.url);
  try {
    if (m) return await interaction(req, res, m[1], m[2]);
    if (req.method === 'POST' && req.url === '/test/release-exchanges') {
      releaseExchanges();
      res.writeHead(204);
      return res.end();
    }
    if (req.method === 'POST' && req.url === '/token') {
      const body = await formOf(req);
      if (body.get('client_id') === 'tovek-held') await holdExchange();
      // oidc-provider reads the body itself; hand it the form that was already consumed.
      req.body = Object.fromEntries(body);
    }
    return callback(req, res);
  } catch (err) {
    console.error('idp:', err);
    if (!res.headersSent) res.writeHead(500);
    res.end(String(err));
  }
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
process.stdout.write(`${JSON.stringify({ issuer })}\n`);
