// A real OpenID provider for the sign-in tests: npm oidc-provider over HTTPS on 127.0.0.1.
//   node oidc_idp.mjs MODULES CERT KEY CLIENTS_JSON [OPTIONS_JSON]
// OPTIONS_JSON (optional): {"host": listen address (default 127.0.0.1), "accounts": [ids] (the
// accounts that may sign in; the first is signed in until /test/login-as names another),
// "own_key": true (sign with a fresh RSA key and print its public set as "JWKS <json>" first),
// "session_ids": true (every ID token carries the session's id, "sid": back-channel logout
// with sessions is registered for each client, and approved device codes get a session id)}.
// CLIENTS_JSON: [{"client_id", "client_secret"?, "redirect_uris": [...], "exact_ports"?}, ...]; a
// client without a secret is public; a native application's, so a loopback redirect may name any
// port, unless "exact_ports" makes it a web client's (redirects only as registered). Prints
// "LISTENING <port>" once it serves.
//
// The provider finishes login and consent by itself (one fixed account), so a browser is any
// client that follows redirects and keeps cookies. Test endpoints (POST, JSON body
// {"user_code"}): /test/device/approve, /test/device/deny, /test/device/expire;
// /test/revoke-refresh {"refresh_token"} revokes a refresh token; /test/login-as {"account"}
// picks the account later logins and approvals use (one of "accounts" when given); approve also
// takes an optional "account".
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, certFile, keyFile, clientsJson, optionsJson] = process.argv.slice(2);
const options = optionsJson ? JSON.parse(optionsJson) : {};
const host = options.host || '127.0.0.1';
const accounts = Array.isArray(options.accounts) ? options.accounts.map(String) : [];
const { default: Provider } = await import(
  pathToFileURL(path.join(modules, 'oidc-provider', 'lib', 'index.js')).href);

let ACCOUNT = accounts.length ? accounts[0] : 'user-1';
const knownAccount = (id) => typeof id === 'string' && (accounts.length ? accounts.includes(id)
  : id.length > 0);
const clients = JSON.parse(clientsJson).map((c) => ({
  client_id: c.client_id,
  ...(c.client_secret ? { client_secret: c.client_secret } : {}),
  token_endpoint_auth_method: c.client_secret ? 'client_secret_basic' : 'none',
  application_type: c.exact_ports ? 'web' : 'native',
  redirect_uris: c.redirect_uris,
  grant_types: ['authorization_code', 'refresh_token',
    'urn:ietf:params:oauth:grant-type:device_code'],
  response_types: ['code'],
  ...(options.session_ids ? {
    backchannel_logout_uri: 'https://127.0.0.1/backchannel-logout',
    backchannel_logout_session_required: true,
  } : {}),
}));

const server = https.createServer({
  cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile),
});

let provider;

function nowSeconds() { return Math.floor(Date.now() / 1000); }

function readJson(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (chunk) => { data += chunk; });
    req.on('end', () => {
      try { resolve(JSON.parse(data || '{}')); } catch { resolve({}); }
    });
  });
}

function normalizeUserCode(text) {
  return String(text).replace(/[a-z]/g, (c) => c.toUpperCase()).replace(/\W/g, '');
}

async function changeDeviceCode(userCode, change) {
  const adapter = provider.DeviceCode.adapter;
  const stored = await adapter.findByUserCode(normalizeUserCode(userCode));
  if (!stored) return false;
  await change(stored);
  await adapter.upsert(stored.jti, stored, Math.max(stored.exp - nowSeconds(), 1) + 60);
  return true;
}

async function testEndpoint(req, res) {
  const body = await readJson(req);
  let ok = false;
  if (req.url === '/test/device/approve') {
    const account = body.account === undefined ? ACCOUNT : body.account;
    ok = knownAccount(account) && await changeDeviceCode(body.user_code, async (stored) => {
      const grant = new provider.Grant({ accountId: account, clientId: stored.clientId });
      grant.addOIDCScope(stored.params.scope);
      Object.assign(stored, {
        accountId: account, authTime: nowSeconds(), grantId: await grant.save(),
        ...(options.session_ids ? { sid: crypto.randomBytes(16).toString('hex') } : {}),
        scope: stored.params.scope,
      });
    });
  } else if (req.url === '/test/device/deny') {
    ok = await changeDeviceCode(body.user_code, (stored) => {
      Object.assign(stored, { error: 'access_denied', errorDescription: 'denied by the test' });
    });
  } else if (req.url === '/test/device/expire') {
    ok = await changeDeviceCode(body.user_code, (stored) => { stored.exp = nowSeconds() - 1; });
  } else if (req.url === '/test/login-as') {
    if (knownAccount(body.account)) { ACCOUNT = body.account; ok = true; }
  } else if (req.url === '/test/revoke-refresh') {
    const token = await provider.RefreshToken.find(body.refresh_token);
    if (token) { await token.destroy(); ok = true; }
  }
  res.writeHead(ok ? 200 : 404, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ ok }));
}

async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params } = details;
  if (prompt.name === 'login') {
    await provider.interactionFinished(req, res, { login: { accountId: ACCOUNT } },
      { mergeWithLastSubmission: false });
    return;
  }
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: ACCOUNT, clientId: params.client_id });
  if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
  if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res,
    { consent: details.grantId ? {} : { grantId } }, { mergeWithLastSubmission: true });
}

let signingKeys;
if (options.own_key) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const kid = crypto.randomBytes(8).toString('hex');
  const extra = { kid, alg: 'RS256', use: 'sig' };
  signingKeys = { keys: [{ ...privateKey.export({ format: 'jwk' }), ...extra }] };
  console.log(`JWKS ${JSON.stringify({ keys: [{ ...publicKey.export({ format: 'jwk' }), ...extra }] })}`);
}

server.listen(0, host, () => {
  const shown = host.includes(':') ? `[${host}]` : host;
  const issuer = `https://${shown}:${server.address().port}`;
  provider = new Provider(issuer, {
    clients,
    ...(signingKeys ? { jwks: signingKeys } : {}),
    cookies: { keys: ['orvane-test-cookie-key'] },
    features: {
      devInteractions: { enabled: false },
      deviceFlow: { enabled: true },
      revocation: { enabled: true },
      ...(options.session_ids ? { backchannelLogout: { enabled: true } } : {}),
    },
    interactions: { url: (ctx, i) => `/interaction/${i.uid}` },
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, email: `${id}@example.test` }),
    }),
    claims: { openid: ['sub'], email: ['email'] },
    conformIdTokenClaims: false,
    // Refresh tokens without the offline_access consent dance.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: { DeviceCode: 600, AccessToken: 3600, IdToken: 3600, RefreshToken: 86400 },
  });
  const callback = provider.callback();
  server.on('request', (req, res) => {
    if (req.url.startsWith('/test/')) {
      testEndpoint(req, res).catch((e) => { res.writeHead(500); res.end(String(e)); });
    } else if (req.url.startsWith('/interaction/')) {
      interaction(req, res).catch((e) => { res.writeHead(500); res.end(String(e)); });
    } else {
      callback(req, res);
    }
  });
  console.log(`LISTENING ${server.address().port}`);
});
