// The official OpenAI and Anthropic client libraries talking to a model
// provider through the real tolvark-proxy program: each client must read the
// model's answer, tool calls included, with and without streaming.
//
// Usage: node sdk_clients_test.mjs <tolvark-proxy> <folder holding node_modules>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [proxyExe, clientsDir] = process.argv.slice(2).map((arg) => resolve(arg));
const require = createRequire(join(clientsDir, 'package.json'));
const OpenAI = require('openai').default;
const Anthropic = require('@anthropic-ai/sdk').default;

const TOOL_ARGS = { path: 'src/main.rs', lines: [1, 20] };

// The provider: a whole reply per request, a tool call when the last user
// message asks for one. It refuses a request that still asks to stream.
function openaiReply(wantsTool) {
  const message = wantsTool
    ? { role: 'assistant', content: null, refusal: null,
        tool_calls: [{ id: 'call_1', type: 'function',
                       function: { name: 'read_file', arguments: JSON.stringify(TOOL_ARGS) } }] }
    : { role: 'assistant', content: 'Hello from the model', refusal: null };
  return { id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: 'gpt-test',
           choices: [{ index: 0, message, logprobs: null, finish_reason: wantsTool ? 'tool_calls' : 'stop' }],
           usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 } };
}

function anthropicReply(wantsTool) {
  const content = wantsTool
    ? [{ type: 'thinking', thinking: 'The file will tell.', signature: 'sig-1' },
       { type: 'text', text: 'Let me read it.' },
       { type: 'tool_use', id: 'toolu_1', name: 'read_file', input: TOOL_ARGS }]
    : [{ type: 'text', text: 'Hello from the model' }];
  return { id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-test', content,
           stop_reason: wantsTool ? 'tool_use' : 'end_turn', stop_sequence: null,
           usage: { input_tokens: 12, output_tokens: 5 } };
}

function lastUserText(body) {
  const users = (body.messages ?? []).filter((m) => m.role === 'user');
  const last = users.at(-1)?.content;
  return typeof last === 'string' ? last : JSON.stringify(last ?? '');
}

let provider;
let proxy;
let home;
let baseURL;
const seen = [];

before(async () => {
  provider = createServer((req, res) => {
    let text = '';
    req.on('data', (chunk) => { text += chunk; });
    req.on('end', () => {
      const body = JSON.parse(text || '{}');
      seen.push({ path: req.url, body });
      if (body.stream !== false) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: 'stream must be false upstream' }));
        return;
      }
      const wantsTool = lastUserText(body).includes('use a tool');
      const reply = req.url === '/v1/messages' ? anthropicReply(wantsTool) : openaiReply(wantsTool);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));
  const upstream = `http://127.0.0.1:${provider.address().port}`;

  home = mkdtempSync(join(tmpdir(), 'tolvark-sdk-'));
  proxy = spawn(proxyExe, ['--port', '0', '--no-connect', '--upstream-url', upstream],
                { cwd: home, env: { ...process.env, HOME: home, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the proxy did not start: ${out}`)), 20000);
    proxy.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /HTTP API server listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (found) { clearTimeout(timer); resolve(Number(found[1])); }
    });
    proxy.on('error', reject);
    proxy.on('exit', (code) => reject(new Error(`the proxy ended with ${code}: ${out}`)));
  });
  proxy.stdout.resume();
  proxy.stderr.resume();
  baseURL = `http://127.0.0.1:${port}`;
});

after(async () => {
  if (proxy && proxy.exitCode === null) {
    const ended = new Promise((resolve) => proxy.on('exit', resolve));
    proxy.kill('SIGINT');
    await ended;
  }
  await new Promise((resolve) => provider.close(resolve));
  rmSync(home, { recursive: true, force: true });
});

const openai = () => new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: 'sk-test', maxRetries: 0 });
const anthropic = () => new Anthropic({ baseURL, apiKey: 'sk-ant-test', maxRetries: 0 });
const chat = (text, extra = {}) => ({ model: 'gpt-test', messages: [{ role: 'user', content: text }], ...extra });
const message = (text, extra = {}) => ({ model: 'claude-test', max_tokens: 100,
                                          messages: [{ role: 'user', content: text }], ...extra });

test('openai: a whole text reply', async () => {
  const reply = await openai().chat.completions.create(chat('say hello'));
  assert.equal(reply.choices[0].message.content, 'Hello from the model');
  assert.equal(reply.choices[0].finish_reason, 'stop');
  assert.deepEqual(reply._tolvark, { total_calls_blocked: 0, total_compression_savings: 0, total_loop_savings: 0 });
});

test('openai: a whole tool-call reply', async () => {
  const reply = await openai().chat.completions.create(chat('use a tool'));
  const call = reply.choices[0].message.tool_calls[0];
  assert.equal(call.id, 'call_1');
  assert.equal(call.function.name, 'read_file');
  assert.deepEqual(JSON.parse(call.function.arguments), TOOL_ARGS);
});

test('openai: a streamed text reply, chunk by chunk', async () => {
  const stream = await openai().chat.completions.create(chat('say hello', { stream: true }));
  let text = '';
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    for (const choice of chunk.choices) {
      text += choice.delta.content ?? '';
      finish = choice.finish_reason ?? finish;
    }
    usage = chunk.usage ?? usage;
  }
  assert.equal(text, 'Hello from the model');
  assert.equal(finish, 'stop');
  assert.equal(usage.total_tokens, 17);
  assert.equal(seen.at(-1).body.stream, false);
});

test('openai: a streamed tool-call reply through the stream helper', async () => {
  const stream = openai().chat.completions.stream(chat('use a tool'));
  const final = await stream.finalChatCompletion();
  const call = final.choices[0].message.tool_calls[0];
  assert.equal(call.id, 'call_1');
  assert.equal(call.function.name, 'read_file');
  assert.deepEqual(JSON.parse(call.function.arguments), TOOL_ARGS);
  assert.equal(final.choices[0].finish_reason, 'tool_calls');
});

test('anthropic: a whole text reply', async () => {
  const reply = await anthropic().messages.create(message('say hello'));
  assert.equal(reply.content[0].text, 'Hello from the model');
  assert.equal(reply.stop_reason, 'end_turn');
  assert.equal(seen.at(-1).path, '/v1/messages');
});

test('anthropic: a whole tool-use reply', async () => {
  const reply = await anthropic().messages.create(message('use a tool'));
  const use = reply.content.find((block) => block.type === 'tool_use');
  assert.equal(use.name, 'read_file');
  assert.deepEqual(use.input, TOOL_ARGS);
});

test('anthropic: a streamed text reply, event by event', async () => {
  const stream = await anthropic().messages.create(message('say hello', { stream: true }));
  const kinds = [];
  let text = '';
  for await (const event of stream) {
    kinds.push(event.type);
    if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') text += event.delta.text;
  }
  assert.equal(text, 'Hello from the model');
  assert.deepEqual(kinds, ['message_start', 'content_block_start', 'content_block_delta', 'content_block_stop',
                           'message_delta', 'message_stop']);
});

test('anthropic: a streamed tool-use reply through the stream helper', async () => {
  const stream = anthropic().messages.stream(message('use a tool'));
  const final = await stream.finalMessage();
  assert.deepEqual(final.content.map((block) => block.type), ['thinking', 'text', 'tool_use']);
  assert.equal(final.content[0].thinking, 'The file will tell.');
  assert.equal(final.content[0].signature, 'sig-1');
  assert.equal(final.content[1].text, 'Let me read it.');
  assert.equal(final.content[2].id, 'toolu_1');
  assert.deepEqual(final.content[2].input, TOOL_ARGS);
  assert.equal(final.stop_reason, 'tool_use');
  assert.equal(final.usage.output_tokens, 5);
});
