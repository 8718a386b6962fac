#!/usr/bin/env node
// Drives the published coding-agent server SDK (@opencode-ai/sdk, its v1 and v2 clients) against an
// agent-session API, for the companion's tests. It reads one command per line on standard input (a
// JSON object) and writes one JSON line per command on standard output.
//
// Env: AGENT_BASE_URL  the API's base address ("http://127.0.0.1:PORT/opencode")
//      AGENT_HEADERS   optional: a JSON object of headers sent with every request (an API key)
//
// Commands:
//   {"op":"call","client":"v1"|"v2","method":"session.create","args":{...}}
//        calls client.session.create(args) and answers {"status": HTTP status, "data": ..., "error": ...}
//        (a network failure: {"thrown": message})
//   {"op":"start", ...the same as "call"...}  starts the call without waiting: {"pending": n}
//   {"op":"await","pending":n}                the answer of a started call, once it has one
//   {"op":"subscribe","client":"v1"|"v2"}     opens the event stream: {"subscribed": true} once the
//                                             server's first event has arrived
//   {"op":"waitEvent","type":"session.idle","sessionID":"..."}
//        waits until such an event arrived (sessionID optional): {"events": every event so far}
//   {"op":"unsubscribe"}                      closes the stream: {"closed": true}

import readline from 'node:readline';
import { createOpencodeClient as createV1 } from '@opencode-ai/sdk/client';
import { createOpencodeClient as createV2 } from '@opencode-ai/sdk/v2/client';

const baseUrl = process.env.AGENT_BASE_URL;
const headers = process.env.AGENT_HEADERS ? JSON.parse(process.env.AGENT_HEADERS) : undefined;
const clients = { v1: createV1({ baseUrl, headers }), v2: createV2({ baseUrl, headers }) };

const pending = [];
const events = [];
const waiters = [];
let subscription = null;

function method(client, path) {
  const names = path.split('.');
  let owner = clients[client];
  for (const name of names.slice(0, -1)) owner = owner[name];
  return owner[names[names.length - 1]].bind(owner);
}

async function call(command) {
  try {
    const result = await method(command.client, command.method)(command.args);
    return { status: result.response?.status ?? null, data: result.data ?? null, error: result.error ?? null };
  } catch (error) {
    return { thrown: String(error?.message ?? error) };
  }
}

function sessionOf(event) {
  const p = event?.properties ?? {};
  return p.sessionID ?? p.info?.sessionID ?? p.info?.id ?? p.part?.sessionID ?? null;
}

function matches(event, wanted) {
  return event?.type === wanted.type && (!wanted.sessionID || sessionOf(event) === wanted.sessionID);
}

function wakeWaiters() {
  for (const waiter of waiters.splice(0)) {
    if (events.some((event) => matches(event, waiter.wanted))) waiter.resolve();
    else waiters.push(waiter);
  }
}

async function subscribe(client) {
  const controller = new AbortController();
  const options = { signal: controller.signal, sseMaxRetryAttempts: 1 };
  const result = client === 'v1' ? await clients.v1.event.subscribe(options) : await clients.v2.event.subscribe({}, options);
  subscription = { controller };
  const first = new Promise((resolve) => waiters.push({ wanted: { type: 'server.connected' }, resolve }));
  (async () => {
    try {
      for await (const event of result.stream) {
        events.push(event);
        wakeWaiters();
      }
    } catch {
      // closed
    }
  })();
  await first;
  return { subscribed: true };
}

async function handle(command) {
  switch (command.op) {
    case 'call':
      return call(command);
    case 'start':
      pending.push(call(command));
      return { pending: pending.length - 1 };
    case 'await':
      return pending[command.pending];
    case 'subscribe':
      return subscribe(command.client);
    case 'waitEvent': {
      const wanted = { type: command.type, sessionID: command.sessionID };
      if (!events.some((event) => matches(event, wanted)))
        await new Promise((resolve) => waiters.push({ wanted, resolve }));
      return { events };
    }
    case 'unsubscribe':
      subscription?.controller.abort();
      subscription = null;
      return { closed: true };
    default:
      return { thrown: `unknown op ${command.op}` };
  }
}

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      answer = await handle(JSON.parse(line));
    } catch (error) {
      answer = { thrown: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
});
lines.on('close', () => queue.then(() => process.exit(0)));
