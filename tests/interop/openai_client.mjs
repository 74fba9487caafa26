// The npm package `openai`, unchanged, as a client of the console's
// OpenAI-compatible endpoint. argv: the base URL, a folder for markers.
// Prints one JSON object of what it saw; the Python test judges it.
import fs from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';

const [baseURL, markers] = process.argv.slice(2);
// The console's key (its console-secret file), sent as the API key.
const client = new OpenAI({ baseURL, apiKey: process.env.ORVEL_CONSOLE_KEY || 'x', timeout: 120000 });
const out = {};
const chat = [
  { role: 'system', content: 'be brief' },
  { role: 'user', content: 'hi there' },
];

// Without the console's key: refused, and nothing runs.
try {
  const stranger = new OpenAI({ baseURL, apiKey: 'not-the-key', maxRetries: 0 });
  await stranger.chat.completions.create({ model: 'ada/echo', messages: chat });
  out.withoutKey = 'answered';
} catch (e) {
  out.withoutKey = e.status;
}

// The whole reply.
const plain = await client.chat.completions.create({ model: 'ada/echo', messages: chat });
out.plain = {
  id: plain.id,
  object: plain.object,
  model: plain.model,
  content: plain.choices[0].message.content,
  role: plain.choices[0].message.role,
  finish: plain.choices[0].finish_reason,
  orvel: plain.orvel_store,
};

// Streamed: the deltas in order and the closing reason.
const stream = await client.chat.completions.create({ model: 'ada/echo', messages: chat, stream: true });
out.stream = { deltas: [], roles: [], finish: null, chunks: 0 };
for await (const chunk of stream) {
  out.stream.chunks++;
  const c = chunk.choices[0];
  if (c.delta.role) out.stream.roles.push(c.delta.role);
  if (c.delta.content) out.stream.deltas.push(c.delta.content);
  if (c.finish_reason) out.stream.finish = c.finish_reason;
}

// Flushed as it comes: the agent sends its second token only once this
// client has written a marker on reading the first.
const seen = path.join(markers, 'relay.seen');
const relay = await client.chat.completions.create({
  model: 'ada/relay',
  messages: [{ role: 'user', content: seen }],
  stream: true,
});
out.relay = [];
for await (const chunk of relay) {
  const d = chunk.choices[0].delta.content;
  if (!d) continue;
  out.relay.push(d);
  if (out.relay.length === 1) fs.writeFileSync(seen, 'seen');
}

// An agent that is not installed.
try {
  await client.chat.completions.create({ model: 'nobody/none', messages: chat });
  out.unknown = 'answered';
} catch (e) {
  out.unknown = { status: e.status, code: e.code, param: e.param, message: e.message };
}

// A failing agent, retries left at the client's default.
try {
  await client.chat.completions.create({
    model: 'ada/broken',
    messages: [{ role: 'user', content: path.join(markers, 'broken.runs') }],
  });
  out.broken = 'answered';
} catch (e) {
  out.broken = { status: e.status, code: e.code, message: e.message };
}

// A memory agent sees its earlier exchanges, per caller's user.
out.memory = [];
for (const user of ['alice', 'alice', 'bob']) {
  const r = await client.chat.completions.create({
    model: 'ada/memo',
    user,
    messages: [{ role: 'user', content: 'remember ' + user }],
  });
  out.memory.push(r.choices[0].message.content);
}

console.log(JSON.stringify(out));
