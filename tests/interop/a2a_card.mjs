// The card resolver of the npm package @a2a-js/sdk, unchanged, reading the
// console's agent card under two host forms, then the message endpoint
// that the card names, driven with plain fetch (the package's own message
// clients wrap the body in another binding). argv: the console's port, a
// folder for markers. Prints one JSON object of what it saw.
import path from 'node:path';
import { DefaultAgentCardResolver } from '@a2a-js/sdk/client';

const [port, markers] = process.argv.slice(2);
const resolver = new DefaultAgentCardResolver();
const out = {};
out.card = await resolver.resolve(`http://127.0.0.1:${port}`);
out.localhostCard = await resolver.resolve(`http://localhost:${port}`);

async function send(ref, text, taskId) {
  const skill = out.card.skills.find((s) => s.name === ref);
  const url = out.card.url.replace('{id}', encodeURIComponent(skill.id));
  const message = { kind: 'message', role: 'user', messageId: 'm-' + ref, parts: [{ kind: 'text', text }] };
  if (taskId) message.taskId = taskId;
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ message, configuration: { blocking: true } }),
  });
  return { status: res.status, type: res.headers.get('content-type'), task: await res.json() };
}

out.echo = await send('ada/echo', 'hello a2a', 't-1');
out.broken = await send('ada/broken', path.join(markers, 'a2a-broken.runs'));
console.log(JSON.stringify(out));
