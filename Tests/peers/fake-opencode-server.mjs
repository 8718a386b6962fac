// A stand-in for `opencode serve` (Node, no dependencies): listens on 127.0.0.1 (port 0 asks the
// system), prints its address the way the real server does, checks HTTP Basic authentication against
// OPENCODE_SERVER_USERNAME / OPENCODE_SERVER_PASSWORD and speaks the four requests a client of one
// turn makes: POST /session, GET /event (an event stream), POST /session/<id>/prompt_async and
// POST /permission/<id>/reply.
//
// What it answers comes from a scenario, a JSON file named by FAKE_OPENCODE_SCENARIO (every key
// optional):
//   session:    {status, body}                 answer of POST /session (default {"id":"ses_fake"})
//   stream:     {status, body, before: [..], end, heartbeatMs}
//               answer of GET /event; `before` is sent at once, then the stream ends (`end`) or
//               stays open, with a comment line every `heartbeatMs`
//   prompt:     {status, events: [..], end, exit, write: {file, content}, afterReplies, touch}
//               after the prompt: write the file (relative to the directory query value), send
//               the events to every open stream (each a "data:" payload or a raw text starting with
//               "raw:"), then end the streams (`end`) or exit the process with a status (`exit`);
//               with `afterReplies` the events wait until that many permission replies arrived;
//               `touch` names a file created once the events are sent
//   permission: {status}
//   address:    "stdout" | "stderr" | "split"   where the listening address is printed
//   stderr:     number of bytes of "e" printed on standard error at start
// Without a scenario it replays turn 1 of the recorded exchange in FAKE_OPENCODE_RECORDING.
//
// Every request is appended to FAKE_OPENCODE_LOG as one JSON line: pid, method, url, whether the
// authentication matched, and the body.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const env = process.env;
const expected = 'Basic ' + Buffer.from(`${env.OPENCODE_SERVER_USERNAME ?? ''}:${env.OPENCODE_SERVER_PASSWORD ?? ''}`).toString('base64');
const logFile = env.FAKE_OPENCODE_LOG;

function recordedScenario() {
  const text = fs.readFileSync(env.FAKE_OPENCODE_RECORDING, 'utf8');
  const turn = text.split('#### turn 2 ####')[0].split('#### turn 1 ####')[1] ?? '';
  const events = turn.split(/\r?\n/).filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
  return {
    session: { body: JSON.stringify({ id: 'ses_d8d1a7315ffeBrQJS6zrVm77cg' }) },
    prompt: { status: 204, events, write: { file: 'index.html', content: '<!doctype html><h1>Hello</h1>\n' } },
  };
}

const scenario = env.FAKE_OPENCODE_SCENARIO ? JSON.parse(fs.readFileSync(env.FAKE_OPENCODE_SCENARIO, 'utf8')) : recordedScenario();
const streams = new Set();
let replies = 0;
let pendingPrompt = null;

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, ...entry }) + '\n');
}

function sendToStreams(events) {
  for (const event of events) {
    const chunk = event.startsWith('raw:') ? event.slice(4) : `data: ${event}\n\n`;
    for (const stream of streams) stream.write(chunk);
  }
}

function afterPrompt(url) {
  const p = scenario.prompt ?? {};
  if (p.write) {
    const directory = url.searchParams.get('directory') ?? process.cwd();
    fs.writeFileSync(path.join(directory, p.write.file), p.write.content);
  }
  sendToStreams(p.events ?? []);
  if (p.touch) fs.writeFileSync(p.touch, '');
  if (p.end) for (const stream of streams) stream.end();
  if (p.exit !== undefined && p.exit !== null) setTimeout(() => process.exit(p.exit), 50);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    const authorized = req.headers.authorization === expected;
    log({ method: req.method, url: req.url, authorized, accept: req.headers.accept ?? '', contentType: req.headers['content-type'] ?? '', body });
    if (!authorized) {
      res.writeHead(401, { 'content-type': 'text/plain', 'www-authenticate': 'Basic realm="opencode"' });
      res.end('Unauthorized');
      return;
    }
    const answer = (spec, fallback) => {
      const status = spec?.status ?? 200;
      const text = spec?.body ?? fallback;
      res.writeHead(status, text ? { 'content-type': 'application/json' } : {});
      res.end(text);
    };
    if (req.method === 'POST' && url.pathname === '/session') {
      answer(scenario.session, JSON.stringify({ id: 'ses_fake' }));
    } else if (req.method === 'GET' && url.pathname === '/event') {
      const s = scenario.stream ?? {};
      if ((s.status ?? 200) !== 200) return answer(s, 'no stream');
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.flushHeaders();
      streams.add(res);
      res.on('close', () => streams.delete(res));
      for (const event of s.before ?? []) res.write(event.startsWith('raw:') ? event.slice(4) : `data: ${event}\n\n`);
      if (s.heartbeatMs) {
        const timer = setInterval(() => res.write(': ping\n\n'), s.heartbeatMs);
        res.on('close', () => clearInterval(timer));
      }
      if (s.end) res.end();
    } else if (req.method === 'POST' && /^\/session\/[^/]+\/prompt_async$/.test(url.pathname)) {
      const p = scenario.prompt ?? {};
      answer({ status: p.status ?? 204 }, '');
      if ((p.status ?? 204) >= 300) return;
      if (p.afterReplies) pendingPrompt = url;
      else setTimeout(() => afterPrompt(url), 20);
    } else if (req.method === 'POST' && /^\/permission\/[^/]+\/reply$/.test(url.pathname)) {
      answer({ status: scenario.permission?.status ?? 200 }, 'true');
      replies += 1;
      if (pendingPrompt && replies >= scenario.prompt.afterReplies) {
        const u = pendingPrompt;
        pendingPrompt = null;
        setTimeout(() => afterPrompt(u), 20);
      }
    } else {
      answer({ status: 404 }, JSON.stringify({ error: 'not found' }));
    }
  });
});

process.on('SIGTERM', () => process.exit(0));

server.listen(Number(env.FAKE_OPENCODE_PORT ?? 0), '127.0.0.1', () => {
  const address = `opencode server listening on http://127.0.0.1:${server.address().port}\n`;
  if (scenario.stderr) process.stderr.write('e'.repeat(scenario.stderr));
  if (scenario.address === 'stderr') {
    process.stderr.write(address);
  } else if (scenario.address === 'split') {
    const cut = address.indexOf('127.0') + 3;
    process.stdout.write(address.slice(0, cut));
    setTimeout(() => process.stdout.write(address.slice(cut)), 100);
  } else {
    process.stdout.write(address);
  }
  // The start time (in clock ticks since boot) tells this process apart from one with the same id
  // in another process namespace.
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const started = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  log({ method: 'START', url: '', argv: process.argv.slice(2), cwd: process.cwd(), started });
});
