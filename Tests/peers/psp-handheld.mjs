#!/usr/bin/env node
// A stand-in for the PSP handheld client, for the gateway's tests: it speaks the gateway's HTTPS API
// under /psp/v1/ the way the handheld does (one request per connection, JSON bodies, a bearer token
// once paired, run polls that follow the cursor), and trusts only the gateway's own certificate.
// No dependencies.
//
// Env: PSP_GATEWAY   "https://127.0.0.1:PORT" (or "http://..." for a plain loopback bridge)
//      PSP_CA        the gateway's certificate (host-ca.pem), the only one trusted
//      PSP_SERVERNAME the name in that certificate (default "pindrel.local")
//      PSP_POLL_MS   the pause between polls (default: the gateway's "pollIntervalMs")
//
// It reads one command per line on standard input (a JSON object) and writes one JSON line per
// command on standard output:
//   {"op":"request","method":"GET","path":"/psp/v1/status","body":<object or string>,"token":<string|null>}
//        -> {"status":200,"json":{...}}   (token: the paired token unless given; null sends none)
//   {"op":"pairStart","name":"Lounge PSP","secret":"..."}      -> the answer of pair/start
//   {"op":"pairConfirm","id":"...","secret":"...","wait":true} -> the answer of pair/confirm; with
//        "wait" it asks again while the answer is 202 (waiting for the host). A 200 keeps the token.
//   {"op":"follow","runId":"...","cursor":0}                   -> polls the run from the cursor until
//        it is final and nothing more is left: {"state","events":[...],"snapshot","label","cursor",
//        "polls","resets","last":<the last answer>}
//   {"op":"token"} -> {"token": the token it holds}
// Any failure of the connection is answered as {"error": "..."}.

import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';

const gateway = new URL(process.env.PSP_GATEWAY || 'https://127.0.0.1:8765');
const ca = process.env.PSP_CA ? fs.readFileSync(process.env.PSP_CA) : undefined;
const servername = process.env.PSP_SERVERNAME || 'pindrel.local';
let pollMs = process.env.PSP_POLL_MS ? Number(process.env.PSP_POLL_MS) : undefined;
let token = null;

const finalStates = new Set(['completed', 'failed', 'denied', 'cancelled', 'interrupted']);

function request(method, path, body, bearer) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const headers = { Connection: 'close' };
  if (text.length > 0 || method === 'POST') {
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = Buffer.byteLength(text);
  }
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const secure = gateway.protocol === 'https:';
  const options = {
    host: gateway.hostname, port: gateway.port, method, path, headers,
    ...(secure ? { ca, servername, rejectUnauthorized: true, minVersion: 'TLSv1.2' } : {}),
    agent: false,
  };
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(raw); } catch { json = null; }
        resolve({ status: res.statusCode, json, bytes: Buffer.byteLength(raw) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(text);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function interval() {
  if (pollMs === undefined) {
    const caps = await request('GET', '/psp/v1/capabilities');
    pollMs = caps.json?.pollIntervalMs ?? 2000;
  }
  return pollMs;
}

async function follow(runId, cursor) {
  const events = [];
  let polls = 0;
  let resets = 0;
  let last = null;
  for (;;) {
    const answer = await request('GET', `/psp/v1/runs/${encodeURIComponent(runId)}?cursor=${cursor}`, undefined, token);
    polls += 1;
    last = answer;
    if (answer.status !== 200) return { status: answer.status, json: answer.json, events, polls };
    const poll = answer.json;
    // Events behind the cursor were dropped from the log: keep what is there and show the snapshot.
    if (poll.reset) resets += 1;
    for (const item of poll.items) {
      if (events.length && item.seq <= events[events.length - 1].seq) throw new Error(`seq ${item.seq} went back`);
      events.push(item);
    }
    cursor = poll.cursor;
    if (finalStates.has(poll.state) && !poll.more) {
      return { state: poll.state, events, snapshot: poll.snapshot, label: poll.label, cursor, polls, resets, last: poll };
    }
    if (!poll.more) await sleep(await interval());
  }
}

async function perform(command) {
  switch (command.op) {
    case 'request': {
      const bearer = command.token === undefined ? token : command.token;
      return request(command.method, command.path, command.body, bearer);
    }
    case 'pairStart':
      return request('POST', '/psp/v1/pair/start', { name: command.name, secret: command.secret });
    case 'pairConfirm': {
      for (;;) {
        const answer = await request('POST', '/psp/v1/pair/confirm', { id: command.id, secret: command.secret });
        if (answer.status === 200) token = answer.json.token;
        if (answer.status !== 202 || !command.wait) return answer;
        await sleep(await interval());
      }
    }
    case 'follow':
      return follow(command.runId, command.cursor ?? 0);
    case 'token':
      return { token };
    default:
      return { error: `unknown op ${command.op}` };
  }
}

// Commands are handled one after the other, in order.
let chain = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(async () => {
    let reply;
    try {
      reply = await perform(JSON.parse(line));
    } catch (error) {
      reply = { error: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  });
});
lines.on('close', () => chain.then(() => process.exit(0)));
