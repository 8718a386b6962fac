#!/usr/bin/env node
// A WebSocket server over TLS that writes whatever bytes a test gives it, well-formed or not, and
// reads the client's frames by hand. It answers the upgrade request itself, in the way a test asks.
//
// Env: WIRE_CERT, WIRE_KEY  PEM files of the TLS certificate (naming 127.0.0.1) and its key.
//
// One JSON command per line on standard input, one JSON line per command on standard output:
//   {"op":"info"}                      -> {"url": "wss://127.0.0.1:P/socket?x=1"}
//   {"op":"answer","mode":M}           how later upgrade requests are answered: "good" (default),
//                                      "notFound", "badAccept", "extension", "endless" (a header line
//                                      that never ends), "silent" (no answer)     -> {"ok":true}
//   {"op":"write","bytes":base64}      writes the bytes on the newest connection  -> {"written": n}
//   {"op":"waitFrames","count":n}      waits until the client sent n frames       -> {"frames":[...]}
//   {"op":"waitEnded"}                 waits until the client ended the newest connection
//                                      -> {"ended": true, "frames": [...]}
//   {"op":"end"}                       ends the newest connection's TCP stream    -> {"ok":true}
//   {"op":"state"}                     -> {"connections": n, "request": {...}, "frames": [...], "ended": bool}
// A frame the client sent is {"fin", "rsv", "opcode", "masked", "payload": base64, "code"?, "reason"?}
// ("code" and "reason" for a close frame with a payload). "request" is the newest upgrade request:
// its request line and its headers (names in lower case).

import crypto from 'node:crypto';
import fs from 'node:fs';
import tls from 'node:tls';
import { serveCommands, Waiters } from './json-line-peer.mjs';

const options = { cert: fs.readFileSync(process.env.WIRE_CERT), key: fs.readFileSync(process.env.WIRE_KEY) };
const guid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

let mode = 'good';
const connections = [];
const waiting = new Waiters();

function newest() {
  return connections[connections.length - 1];
}

// Takes the client's frames off the front of `connection.buffer`.
function readFrames(connection) {
  for (;;) {
    const b = connection.buffer;
    if (b.length < 2) return;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return;
      length = Number(b.readBigUInt64BE(2));
      offset = 10;
    }
    const masked = (b[1] & 0x80) !== 0;
    const maskAt = offset;
    if (masked) offset += 4;
    if (b.length < offset + length) return;
    const payload = Buffer.from(b.subarray(offset, offset + length));
    if (masked) {
      for (let i = 0; i < payload.length; i++) payload[i] ^= b[maskAt + (i & 3)];
    }
    const frame = { fin: (b[0] & 0x80) !== 0, rsv: (b[0] >> 4) & 7, opcode: b[0] & 0x0f, masked, payload: payload.toString('base64') };
    if (frame.opcode === 8 && payload.length >= 2) {
      frame.code = payload.readUInt16BE(0);
      frame.reason = payload.subarray(2).toString('utf8');
    }
    connection.frames.push(frame);
    connection.buffer = b.subarray(offset + length);
  }
}

function answerUpgrade(connection, head) {
  const lines = head.split('\r\n');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  connection.request = { line: lines[0], headers };
  const accept = crypto.createHash('sha1').update((headers['sec-websocket-key'] ?? '') + guid).digest('base64');
  const socket = connection.socket;
  switch (mode) {
    case 'notFound':
      socket.write('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    case 'silent':
      return;
    case 'endless':
      socket.write('HTTP/1.1 101 Switching Protocols\r\nX-Long: ' + 'a'.repeat(20000));
      return;
    case 'badAccept':
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${crypto.randomBytes(20).toString('base64')}\r\n\r\n`);
      return;
    case 'extension':
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n`);
      return;
    default:
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      connection.open = true;
  }
}

const server = tls.createServer(options, (socket) => {
  const connection = { socket, buffer: Buffer.alloc(0), head: '', open: false, request: null, frames: [], ended: false };
  connections.push(connection);
  socket.on('data', (data) => {
    if (!connection.request) {
      connection.head += data.toString('latin1');
      const end = connection.head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const rest = Buffer.from(connection.head.slice(end + 4), 'latin1');
      answerUpgrade(connection, connection.head.slice(0, end));
      data = rest;
    }
    if (connection.open) {
      connection.buffer = Buffer.concat([connection.buffer, data]);
      readFrames(connection);
    }
    waiting.wake();
  });
  const ended = () => { connection.ended = true; waiting.wake(); };
  socket.on('end', ended);
  socket.on('close', ended);
  socket.on('error', () => {});
  waiting.wake();
});

async function command(c) {
  switch (c.op) {
    case 'info':
      return { url: `wss://127.0.0.1:${server.address().port}/socket?x=1` };
    case 'answer':
      mode = c.mode ?? 'good';
      return { ok: true };
    case 'write': {
      const connection = await waiting.until(() => newest()?.open && newest());
      const bytes = Buffer.from(c.bytes, 'base64');
      await new Promise((resolve) => connection.socket.write(bytes, () => resolve()));
      return { written: bytes.length };
    }
    case 'waitFrames': {
      await waiting.until(() => (newest()?.frames.length ?? 0) >= c.count);
      return { frames: newest().frames };
    }
    case 'waitEnded': {
      await waiting.until(() => newest()?.ended);
      return { ended: true, frames: newest().frames };
    }
    case 'end': {
      newest()?.socket.end();
      return { ok: true };
    }
    case 'state': {
      const connection = newest();
      return { connections: connections.length, request: connection?.request ?? null, frames: connection?.frames ?? [], ended: connection?.ended ?? false };
    }
    default:
      return { error: `unknown op ${c.op}` };
  }
}

await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

serveCommands(command);
