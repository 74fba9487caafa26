// The npm package @a2a-js/sdk, unchanged: its card resolver reads the
// console's agent card under two host forms; the message endpoint that the
// card names is driven with plain fetch (the bare parameters) and with the
// package's own client, which sends JSON-RPC "message/send". argv: the
// console's port, a folder for markers. Prints one JSON object of what it
// saw.
import path from 'node:path';
import { A2AClient, DefaultAgentCardResolver } from '@a2a-js/sdk/client';

const [port, markers] = process.argv.slice(2);
// The console's key (its console-secret file) as a bearer token, on every
// request of the package's resolver and client and of plain fetch.
const key = process.env.ORVEL_CONSOLE_KEY;
function withKey(url, init = {}) {
  const headers = new Headers(init.headers || {});
  if (key) headers.set('Authorization', `Bearer ${key}`);
  return fetch(url, { ...init, headers });
}
const resolver = new DefaultAgentCardResolver({ fetchImpl: withKey });
const out = {};
// Without the console's key the card is refused.
try {
  await new DefaultAgentCardResolver().resolve(`http://127.0.0.1:${port}`);
  out.cardWithoutKey = 'answered';
} catch (e) {
  out.cardWithoutKey = String(e.message || e);
}
out.card = await resolver.resolve(`http://127.0.0.1:${port}`);
out.localhostCard = await resolver.resolve(`http://localhost:${port}`);

async function send(ref, text, taskId) {
  const skill = out.card.skills.find((s) => s.name === ref);
  const url = out.card.url.replace('{id}', encodeURIComponent(skill.id));
  const message = { kind: 'message', role: 'user', messageId: 'm-' + ref, parts: [{ kind: 'text', text }] };
  if (taskId) message.taskId = taskId;
  const res = await withKey(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ message, configuration: { blocking: true } }),
  });
  return { status: res.status, type: res.headers.get('content-type'), task: await res.json() };
}

out.echo = await send('ada/echo', 'hello a2a', 't-1');
out.broken = await send('ada/broken', path.join(markers, 'a2a-broken.runs'));

// The package's client posts to the card's address as written, so the
// skill's id goes into a card of its own.
async function rpc(ref, text) {
  const skill = out.card.skills.find((s) => s.name === ref);
  const card = { ...out.card, url: out.card.url.replace('{id}', encodeURIComponent(skill.id)) };
  const client = new A2AClient(card, { fetchImpl: withKey });
  const message = { kind: 'message', role: 'user', messageId: 'r-' + ref, parts: [{ kind: 'text', text }] };
  try {
    return await client.sendMessage({ message });
  } catch (e) {
    return { thrown: String(e.message || e) };
  }
}
out.rpcEcho = await rpc('ada/echo', 'hello rpc');
out.rpcEmpty = await rpc('ada/echo', '   ');
console.log(JSON.stringify(out));
