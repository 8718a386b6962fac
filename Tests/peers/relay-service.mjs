#!/usr/bin/env node
// A stand-in for the maker's relay service: a secure WebSocket endpoint "/device" where a computer
// registers (challenge, signed "register", "registered"), and a plain HTTP endpoint whose requests are
// carried to the registered computer as "http.request" frames and answered from its "http.response"
// frames (whole, or started, chunked and ended). A client that leaves before its answer ended makes
// the relay send "http.request.cancel".
//
// Env: RELAY_CERT, RELAY_KEY  PEM files of the TLS certificate (naming 127.0.0.1) and its key.
//
// It reads one command per line on standard input (a JSON object) and writes one JSON line per
// command on standard output:
//   {"op":"info"}                        -> {"relay": "wss://127.0.0.1:P/device", "http": "http://127.0.0.1:Q"}
//   {"op":"onConnect","frames":[...]}    frames sent on each new connection instead of a challenge
//                                        (null: the challenge again)                       -> {"ok":true}
//   {"op":"challenge","challenge":"..."} the base64 challenge of later connections (null: random)
//   {"op":"holdRegistered","hold":true}  verify registrations but do not confirm them
//   {"op":"send","frames":[...]}         sends frames on the newest connection             -> {"sent": n}
//   {"op":"sendLarge","bytes":N}         sends an "http.request" frame (id "large") of N bytes
//   {"op":"close","code":C}              closes the newest connection with close code C
//   {"op":"waitFrames","count":n,"type":"..."}  waits until n frames (of that type) came -> {"frames":[...]}
//   {"op":"waitConnections","count":n}   waits until n connections were opened        -> {"connections":[...]}
//   {"op":"waitClosed","index":i}        waits until connection i (from 0) closed      -> {"code","reason"}
//   {"op":"state"}                       -> {"connections":[...], "frames":[...], "pending":[ids]}
// A frame in "frames" is an object (sent as JSON text), {"raw": text} (sent as it is) or
// {"binary": base64} (sent as a binary message). Received frames are recorded with the index of their
// connection; a "register" frame also with "verified" (the signature over the challenge checks out
// against "pubkey") and "routeMatches" (the route is the one the public key gives).

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer, WebSocket } from 'ws';
import { serveCommands, Waiters } from './json-line-peer.mjs';

const tls = { cert: fs.readFileSync(process.env.RELAY_CERT), key: fs.readFileSync(process.env.RELAY_KEY) };

let script = null;
let fixedChallenge = null;
let holdRegistered = false;
const connections = []; // {ws, index, challenge, closed}
const frames = [];
const waiting = new Waiters();
let device = null;
let nextRequest = 0;
const pending = new Map(); // id -> {res, started}

const alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
function base62(bytes) {
  let n = BigInt('0x' + (bytes.toString('hex') || '0'));
  if (n === 0n) return '0';
  let text = '';
  while (n > 0n) { text = alphabet[Number(n % 62n)] + text; n /= 62n; }
  return text;
}

function routeOf(spki) {
  const digits = base62(crypto.createHash('sha256').update(spki).digest());
  return 'pindrel_' + (digits.length < 23 ? digits.padStart(22, '0') : digits.slice(0, 22));
}

function verifyRegistration(connection, frame) {
  try {
    const spki = Buffer.from(frame.pubkey, 'base64');
    const key = crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
    const verified = crypto.verify('sha256', Buffer.from(connection.challenge, 'base64'), key, Buffer.from(frame.signature, 'base64'));
    return { verified, routeMatches: frame.route === routeOf(spki) };
  } catch {
    return { verified: false, routeMatches: false };
  }
}

function encode(frame) {
  if (frame && typeof frame.raw === 'string') return [frame.raw, false];
  if (frame && typeof frame.binary === 'string') return [Buffer.from(frame.binary, 'base64'), true];
  return [JSON.stringify(frame), false];
}

function sendOn(ws, frame) {
  const [data, binary] = encode(frame);
  return new Promise((resolve) => ws.send(data, { binary }, () => resolve()));
}

function newest() {
  return connections[connections.length - 1];
}

function deviceFrame(connection, frame) {
  const entry = pending.get(frame.id);
  if (!entry) return;
  const { res } = entry;
  switch (frame.type) {
    case 'http.response':
      pending.delete(frame.id);
      res.writeHead(frame.status, frame.headers);
      res.end(frame.body);
      break;
    case 'http.response.start':
      entry.started = true;
      res.writeHead(frame.status, frame.headers);
      res.flushHeaders();
      break;
    case 'http.response.chunk':
      res.write(frame.body);
      break;
    case 'http.response.end':
      pending.delete(frame.id);
      res.end();
      break;
  }
}

const server = https.createServer(tls);
const wss = new WebSocketServer({ server, path: '/device', maxPayload: 256 * 1024 * 1024 });
wss.on('connection', (ws) => {
  const connection = { ws, index: connections.length, challenge: null, closed: null };
  connections.push(connection);
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    let frame;
    try { frame = JSON.parse(text); } catch { frame = { unparsed: text }; }
    const record = { connection: connection.index, binary: isBinary, frame };
    if (frame.type === 'register') {
      Object.assign(record, verifyRegistration(connection, frame));
      if (!record.verified || !record.routeMatches) {
        ws.send(JSON.stringify({ type: 'error', error: 'invalid_signature' }));
      } else {
        device = connection;
        if (!holdRegistered) ws.send(JSON.stringify({ type: 'registered' }));
      }
    } else if (device === connection) {
      deviceFrame(connection, frame);
    }
    frames.push(record);
    waiting.wake();
  });
  ws.on('close', (code, reason) => {
    connection.closed = { code, reason: reason.toString('utf8') };
    if (device === connection) {
      device = null;
      for (const [id, entry] of pending) { entry.res.destroy(); pending.delete(id); }
    }
    waiting.wake();
  });
  ws.on('error', () => {});
  if (script) {
    (async () => { for (const frame of script) await sendOn(ws, frame); })();
  } else {
    connection.challenge = fixedChallenge ?? crypto.randomBytes(32).toString('base64');
    ws.send(JSON.stringify({ type: 'challenge', challenge: connection.challenge }));
  }
  waiting.wake();
});

const bridge = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    if (!device || device.ws.readyState !== WebSocket.OPEN) {
      res.writeHead(503, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'device_offline' }));
      return;
    }
    const id = 'r' + (++nextRequest);
    const headers = {};
    for (const [name, value] of Object.entries(req.headers)) headers[name] = Array.isArray(value) ? value.join(', ') : value;
    pending.set(id, { res, started: false });
    const ws = device.ws;
    res.on('close', () => {
      if (pending.has(id)) {
        pending.delete(id);
        if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'http.request.cancel', id }));
      }
    });
    ws.send(JSON.stringify({ type: 'http.request', id, method: req.method, path: req.url, headers, body: Buffer.concat(chunks).toString('utf8') }));
  });
});

function summary(connection) {
  return { index: connection.index, closed: connection.closed };
}

async function command(c) {
  switch (c.op) {
    case 'info':
      return { relay: `wss://127.0.0.1:${server.address().port}/device`, http: `http://127.0.0.1:${bridge.address().port}` };
    case 'onConnect':
      script = c.frames ?? null;
      return { ok: true };
    case 'challenge':
      fixedChallenge = c.challenge ?? null;
      return { ok: true };
    case 'holdRegistered':
      holdRegistered = !!c.hold;
      return { ok: true };
    case 'send': {
      const connection = newest();
      if (!connection) return { error: 'no connection' };
      for (const frame of c.frames) await sendOn(connection.ws, frame);
      return { sent: c.frames.length };
    }
    case 'sendLarge': {
      const connection = newest();
      if (!connection) return { error: 'no connection' };
      const head = JSON.stringify({ type: 'http.request', id: 'large', body: '' });
      const padding = Math.max(0, c.bytes - head.length);
      await sendOn(connection.ws, { raw: head.slice(0, -2) + 'x'.repeat(padding) + '"}' });
      return { sent: 1 };
    }
    case 'close': {
      const connection = newest();
      if (connection) connection.ws.close(c.code ?? 1000);
      return { ok: true };
    }
    case 'waitFrames': {
      const matching = () => frames.filter((f) => !c.type || f.frame.type === c.type);
      await waiting.until(() => matching().length >= c.count);
      return { frames: matching() };
    }
    case 'waitConnections':
      await waiting.until(() => connections.length >= c.count);
      return { connections: connections.map(summary) };
    case 'waitClosed':
      await waiting.until(() => connections[c.index]?.closed);
      return connections[c.index].closed;
    case 'state':
      return { connections: connections.map(summary), frames, pending: [...pending.keys()] };
    default:
      return { error: `unknown op ${c.op}` };
  }
}

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
await new Promise((resolve) => bridge.listen(0, '127.0.0.1', resolve));

serveCommands(command);
