#!/usr/bin/env node
// A stand-in for the maker's account service over HTTPS: the sign-in start and status requests of a
// computer. A start makes a transaction bound to the device id, the route and the state it was sent
// with, and answers its id and an authorization page; a status request that does not match its
// transaction is answered 401; otherwise the transaction's status ("pending" until the test approves
// or expires it).
//
// Env: ACCOUNT_CERT, ACCOUNT_KEY  PEM files of the TLS certificate (naming 127.0.0.1) and its key.
//
// Commands, one JSON object per line on standard input, one JSON line answered per command:
//   {"op":"info"}                          -> {"base": "https://127.0.0.1:P"}
//   {"op":"approve","account":{...},"after":n}  the transactions become authorized for that account
//                                          ({"account_id","username","email"}) once n more status
//                                          requests were answered pending (default 0)
//   {"op":"expire"} / {"op":"revoke"}      the transactions expire / become unknown (401)
//   {"op":"script","start":A,"status":A}   answers to give instead, A = {"status": code, "body": JSON
//                                          value or {"raw": text}} (null: back to the real ones)
//   {"op":"authorizationURL","url":"..."}  the page named by later starts
//   {"op":"waitRequests","count":n}        waits until n requests came -> {"requests":[{path, contentType, body}]}
//   {"op":"requests"}                      -> {"requests":[...]}

import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { serveCommands, Waiters } from './json-line-peer.mjs';

const tls = { cert: fs.readFileSync(process.env.ACCOUNT_CERT), key: fs.readFileSync(process.env.ACCOUNT_KEY) };

const transactions = new Map(); // id -> {device_id, route, state}
const requests = [];
const waiting = new Waiters();
let decision = { kind: 'pending' };
let scripted = { start: null, status: null };
let authorizationURL = null;

function reply(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body && typeof body.raw === 'string' ? body.raw : JSON.stringify(body));
}

function statusOf() {
  if (decision.kind === 'approve') {
    if (decision.after > 0) {
      decision.after -= 1;
      return { status: 'pending' };
    }
    return { status: 'authorized', ...decision.account };
  }
  if (decision.kind === 'expire') return { status: 'expired' };
  return { status: 'pending' };
}

const server = https.createServer(tls, (req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = JSON.parse(text); } catch { body = { unparsed: text }; }
    requests.push({ path: req.url, method: req.method, contentType: req.headers['content-type'] ?? null, body });
    waiting.wake();
    if (req.method !== 'POST') return reply(res, 405, { error: 'method_not_allowed' });
    if (req.url === '/api/v1/auth/google/mobile/start') {
      if (scripted.start) return reply(res, scripted.start.status, scripted.start.body);
      const id = 'tx-' + crypto.randomBytes(6).toString('hex');
      transactions.set(id, { device_id: body.device_id, route: body.route, state: body.state });
      const page = authorizationURL ?? `https://127.0.0.1:${server.address().port}/authorize?transaction=${id}`;
      return reply(res, 200, { transaction_id: id, authorization_url: page });
    }
    if (req.url === '/api/v1/auth/google/mobile/status') {
      if (scripted.status) return reply(res, scripted.status.status, scripted.status.body);
      const transaction = transactions.get(body.transaction_id);
      if (decision.kind === 'revoke' || !transaction || transaction.device_id !== body.device_id
          || transaction.route !== body.route || transaction.state !== body.state) {
        return reply(res, 401, { error: 'invalid_transaction' });
      }
      return reply(res, 200, statusOf());
    }
    return reply(res, 404, { error: 'not_found' });
  });
});

async function command(c) {
  switch (c.op) {
    case 'info':
      return { base: `https://127.0.0.1:${server.address().port}` };
    case 'approve':
      decision = { kind: 'approve', account: c.account, after: c.after ?? 0 };
      return { ok: true };
    case 'expire':
      decision = { kind: 'expire' };
      return { ok: true };
    case 'revoke':
      decision = { kind: 'revoke' };
      return { ok: true };
    case 'script':
      scripted = { start: c.start ?? null, status: c.status ?? null };
      return { ok: true };
    case 'authorizationURL':
      authorizationURL = c.url ?? null;
      return { ok: true };
    case 'waitRequests':
      await waiting.until(() => requests.length >= c.count);
      return { requests };
    case 'requests':
      return { requests };
    default:
      return { error: `unknown op ${c.op}` };
  }
}

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

serveCommands(command);
