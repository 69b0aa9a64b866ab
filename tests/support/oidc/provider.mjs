#!/usr/bin/env node
// A real, certified OpenID Connect provider for tests, on 127.0.0.1.
//
// Usage: node tests/support/oidc/provider.mjs [options]
//   --port N               TCP port on 127.0.0.1; 0 (default) picks a free one
//   --issuer URL           issuer; default http://127.0.0.1:<port>
//   --client-id ID         the public client (PKCE S256, refresh grant); default "tovek"
//   --redirect-uri URI     its redirect URI, repeatable; default http://127.0.0.1/callback. The
//                          client is a native app, so a loopback redirect URI matches any port.
//   --confidential-client ID:SECRET  also register a confidential client (client_secret_basic)
//   --id-token-ttl SECONDS lifetime of ID tokens; default 3600
//   --sign-in-id-token-ttl SECONDS  lifetime of the ID tokens a code exchange (a sign-in) issues;
//                          refreshed ones keep --id-token-ttl. Lets a test start from a token
//                          about to expire and still see the refreshed one last.
//   --access-token-ttl SECONDS  lifetime of access tokens; default 3600
//
// Once listening it prints one JSON line on stdout: {"issuer":"http://127.0.0.1:PORT","port":PORT}.
// It runs until killed (SIGTERM / SIGINT end it at once).
//
// Sign-in: the authorization endpoint hands the browser to /interaction/<uid>, which shows a form
// with a "login" field (any name signs in as that user; there are no passwords) and, for the
// consent step, an "Allow" button. Both are plain HTML forms (POST /interaction/<uid>/login with
// login=NAME; POST /interaction/<uid>/confirm), so a script or a headless browser can drive them.
// Consent grants every scope and claim the client asked for. Refresh tokens are issued to the
// client on every code exchange because it is registered for the refresh grant; asking for
// offline_access is the client's usual way to say it wants one.
//
// Test-only routes:
//   GET  /_test/stats      {"grants":{"authorization_code":n,"refresh_token":n},
//                           "token_requests":{"basic":n,"body":n}}: successful grants by type and
//                           token endpoint requests by where the client ID came (Basic header or body)
//   POST /_test/revoke     form token=REFRESH_TOKEN: revokes the token's whole grant, as the
//                          standard revocation endpoint (/token/revocation) also does
import { generateKeyPairSync } from 'node:crypto';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.env.TOVEK_TEST_PEERS || path.join(here, '../../../tools/test-peers');
const { Provider } = await import(path.join(peers, 'oidc-provider.mjs'));

const { values: opt } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    issuer: { type: 'string' },
    'client-id': { type: 'string', default: 'tovek' },
    'redirect-uri': { type: 'string', multiple: true },
    'confidential-client': { type: 'string' },
    'id-token-ttl': { type: 'string', default: '3600' },
    'sign-in-id-token-ttl': { type: 'string' },
    'access-token-ttl': { type: 'string', default: '3600' },
  },
});

const stats = {
  grants: { authorization_code: 0, refresh_token: 0 },
  token_requests: { basic: 0, body: 0 },
};

const server = http.createServer();
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(Number(opt.port), '127.0.0.1', resolve);
});
const { port } = server.address();
const issuer = opt.issuer || `http://127.0.0.1:${port}`;

const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256', kid: 'test' };

const clients = [{
  client_id: opt['client-id'],
  application_type: 'native',
  token_endpoint_auth_method: 'none',
  grant_types: ['authorization_code', 'refresh_token'],
  response_types: ['code'],
  redirect_uris: opt['redirect-uri'] || ['http://127.0.0.1/callback'],
}];
if (opt['confidential-client']) {
  const [id, secret] = opt['confidential-client'].split(':');
  clients.push({
    client_id: id,
    client_secret: secret,
    token_endpoint_auth_method: 'client_secret_basic',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: opt['redirect-uri'] || ['http://127.0.0.1/callback'],
  });
}

const provider = new Provider(issuer, {
  clients,
  jwks: { keys: [signingKey] },
  cookies: { keys: ['tovek-test-cookie-key'] },
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  claims: { openid: ['sub'], profile: ['name'], email: ['email', 'email_verified'] },
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() {
        return { sub: id, name: id, email: `${id}@example.test`, email_verified: true };
      },
    };
  },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  ttl: {
    IdToken: (ctx) => (ctx?.oidc?.params?.grant_type === 'authorization_code' && opt['sign-in-id-token-ttl']
      ? Number(opt['sign-in-id-token-ttl'])
      : Number(opt['id-token-ttl'])),
    AccessToken: Number(opt['access-token-ttl']),
    AuthorizationCode: 60,
    RefreshToken: 86400,
    Grant: 86400,
    Interaction: 600,
    Session: 86400,
  },
});
provider.proxy = false;
provider.on('grant.success', (ctx) => {
  const type = ctx.oidc.params?.grant_type;
  if (type in stats.grants) stats.grants[type] += 1;
});
provider.on('server_error', (ctx, err) => console.error('provider error:', err));

const escapeHTML = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(res, title, body) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(`<!DOCTYPE html><html><head><title>${escapeHTML(title)}</title></head><body>${body}</body></html>`);
}

async function readForm(req) {
  let raw = '';
  for await (const chunk of req) raw += chunk;
  return new URLSearchParams(raw);
}

async function interaction(req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) throw new Error('interaction mismatch');
  const { prompt, params, session } = details;
  if (req.method === 'GET') {
    if (prompt.name === 'login') {
      return page(res, 'Sign in', `<h1>Sign in to ${escapeHTML(params.client_id)}</h1>
<form method="post" action="/interaction/${uid}/login">
<input name="login" placeholder="user name" autofocus required>
<button type="submit" id="sign-in">Sign in</button></form>`);
    }
    return page(res, 'Authorize', `<h1>Allow ${escapeHTML(params.client_id)}?</h1>
<form method="post" action="/interaction/${uid}/confirm"><button type="submit" id="allow">Allow</button></form>`);
  }
  if (action === 'login') {
    const form = await readForm(req);
    const login = form.get('login');
    if (!login) return page(res, 'Sign in', 'a user name is required');
    return provider.interactionFinished(req, res, { login: { accountId: login } }, { mergeWithLastSubmission: false });
  }
  if (action === 'confirm') {
    await readForm(req);
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    const missing = prompt.details || {};
    const scopes = new Set(String(params.scope || '').split(' ').filter(Boolean));
    for (const s of missing.missingOIDCScope || []) scopes.add(s);
    if (scopes.size) grant.addOIDCScope([...scopes].join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, s] of Object.entries(missing.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, s.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }
  res.writeHead(404).end();
}

async function testRoute(req, res, pathname) {
  if (pathname === '/_test/stats' && req.method === 'GET') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(stats));
  }
  if (pathname === '/_test/revoke' && req.method === 'POST') {
    const form = await readForm(req);
    const rt = await provider.RefreshToken.find(form.get('token') || '', { ignoreExpiration: true });
    if (!rt) {
      res.writeHead(404, { 'content-type': 'application/json' });
      return res.end('{"error":"unknown refresh token"}');
    }
    const grant = await provider.Grant.find(rt.grantId);
    if (grant) await grant.destroy();
    await rt.destroy();
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(404).end();
}

const callback = provider.callback();
server.on('request', async (req, res) => {
  const { pathname } = new URL(req.url, issuer);
  try {
    if (pathname === '/token' && req.method === 'POST') {
      stats.token_requests[req.headers.authorization ? 'basic' : 'body'] += 1;
    }
    const m = /^\/interaction\/([^/]+)(?:\/(login|confirm))?$/.exec(pathname);
    if (m) return await interaction(req, res, m[1], m[2]);
    if (pathname.startsWith('/_test/')) return await testRoute(req, res, pathname);
    return callback(req, res);
  } catch (err) {
    console.error('provider test route error:', err);
    if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(err.message || err));
  }
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
