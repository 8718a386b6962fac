#!/usr/bin/env node
// Drives the published `openai` client against an OpenAI-compatible server, for the companion's
// tests. It reads one command per line on standard input (a JSON object) and writes one JSON line per
// command on standard output: what the client made of the answers.
//
// Env: OPENAI_BASE_URL  the API root ("http://127.0.0.1:PORT/v1")
//      OPENAI_API_KEY   the key sent (default "test-api-key")
//
// Commands: {"operation": OPERATION, "params": {...}}, OPERATION one of
//   models                models.list()                                  -> {data}
//   chat                  chat.completions.create(params)                -> {result}
//   chat-stream           chat.completions.create({...params, stream})   -> {chunks}
//   chat-helper           chat.completions.stream(params)                -> {contents, chunks, final}
//   responses             responses.create(params)                       -> {result}
//   responses-stream      responses.create({...params, stream})          -> {events}
//   responses-helper      responses.stream(params)                       -> {deltas, events, tools, final}
//   chat-stream-abort     like chat-stream, but leaves after the first chunk with content
//   responses-stream-abort like responses-stream, but leaves after the first text delta
// A failure of the client is answered as {error: {name, status, message, code, type}} (beside what
// was read before it), so the test reads what the client saw. Retries are off: every request is
// made once.
import readline from 'node:readline';
import OpenAI from 'openai';

const client = new OpenAI({ baseURL: process.env.OPENAI_BASE_URL, apiKey: process.env.OPENAI_API_KEY || 'test-api-key', maxRetries: 0, timeout: 300000 });

function describe(error) {
  return {
    name: error?.constructor?.name ?? typeof error,
    status: error?.status ?? null,
    message: String(error?.message ?? error),
    code: error?.code ?? error?.error?.code ?? null,
    type: error?.type ?? error?.error?.type ?? null,
  };
}

async function run(operation, params) {
  switch (operation) {
    case 'models': {
      const data = [];
      for await (const model of client.models.list()) data.push(model);
      return { data };
    }
    case 'chat':
      return { result: await client.chat.completions.create(params) };
    case 'responses':
      return { result: await client.responses.create(params) };
    case 'chat-stream':
    case 'chat-stream-abort': {
      const chunks = [];
      try {
        const stream = await client.chat.completions.create({ ...params, stream: true });
        for await (const chunk of stream) {
          chunks.push(chunk);
          if (operation === 'chat-stream-abort' && chunk.choices?.[0]?.delta?.content) break;
        }
      } catch (error) {
        return { chunks, error: describe(error) };
      }
      return { chunks };
    }
    case 'responses-stream':
    case 'responses-stream-abort': {
      const events = [];
      try {
        const stream = await client.responses.create({ ...params, stream: true });
        for await (const event of stream) {
          events.push(event);
          if (operation === 'responses-stream-abort' && event.type === 'response.output_text.delta') break;
        }
      } catch (error) {
        return { events, error: describe(error) };
      }
      return { events };
    }
    case 'chat-helper': {
      const contents = [];
      const chunks = [];
      const stream = client.chat.completions.stream(params);
      stream.on('content', (delta) => contents.push(delta));
      stream.on('chunk', (chunk) => chunks.push(chunk));
      try {
        const final = await stream.finalChatCompletion();
        return { contents, chunks, final };
      } catch (error) {
        return { contents, chunks, error: describe(error) };
      }
    }
    case 'responses-helper': {
      const deltas = [];
      const events = [];
      const tools = [];
      const stream = client.responses.stream(params);
      stream.on('response.output_text.delta', (event) => deltas.push(event.delta));
      stream.on('pindrel.tool', (event) => tools.push(event));
      stream.on('event', (event) => events.push(event.type));
      try {
        const final = await stream.finalResponse();
        return { deltas, events, tools, final };
      } catch (error) {
        return { deltas, events, tools, error: describe(error) };
      }
    }
    default:
      throw new Error(`unknown operation ${operation}`);
  }
}

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let output;
  try {
    const command = JSON.parse(line);
    output = await run(command.operation, command.params ?? {});
  } catch (error) {
    output = { error: describe(error) };
  }
  process.stdout.write(JSON.stringify(output) + '\n');
}
