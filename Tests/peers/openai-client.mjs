#!/usr/bin/env node
// Drives the published `openai` client against an OpenAI-compatible server and prints what the
// client made of the answers as one JSON document on standard output.
//
//   node openai-client.mjs BASE_URL API_KEY OPERATION PARAMS_JSON
//
// BASE_URL is the API root ("http://127.0.0.1:PORT/v1"). OPERATION is one of:
//   chat                  chat.completions.create(params)                -> {result}
//   chat-stream           chat.completions.create({...params, stream})   -> {chunks}
//   chat-helper           chat.completions.stream(params)                -> {contents, chunks, final}
//   responses             responses.create(params)                       -> {result}
//   responses-stream      responses.create({...params, stream})          -> {events}
//   responses-helper      responses.stream(params)                       -> {deltas, events, tools, final}
//   chat-stream-abort     like chat-stream, but leaves after the first chunk with content
//   responses-stream-abort like responses-stream, but leaves after the first text delta
// A failure of the client is printed as {error: {name, status, message, code, type}} with exit 0,
// so the test reads what the client saw. Retries are off: every request is made once.
import OpenAI from 'openai';

const [baseURL, apiKey, operation, paramsText] = process.argv.slice(2);
const params = JSON.parse(paramsText || '{}');
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120000 });

function describe(error) {
  return {
    name: error?.constructor?.name ?? typeof error,
    status: error?.status ?? null,
    message: String(error?.message ?? error),
    code: error?.code ?? error?.error?.code ?? null,
    type: error?.type ?? error?.error?.type ?? null,
  };
}

async function run() {
  switch (operation) {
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

let output;
try {
  output = await run();
} catch (error) {
  output = { error: describe(error) };
}
process.stdout.write(JSON.stringify(output) + '\n');
