// vesk mcp driven by the reference MCP SDK's own client, a client that no
// one here wrote: its handshake, its checks of every answer's shape, its
// errors.
//
//   node tests/mcp/sdk_client.mjs VESK SDK_DIR
//
// VESK is the vesk executable, SDK_DIR the folder where scripts/test-mcp
// installed the SDK (npm ci against tests/mcp/client's lock file). Each case
// runs in a home of its own; listeners are started on 127.0.0.1 only and
// every wait is bounded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';

const [vesk, sdkDir] = process.argv.slice(2);
if (!vesk || !sdkDir) {
  console.error('usage: node tests/mcp/sdk_client.mjs VESK SDK_DIR');
  process.exit(2);
}
const sdk = createRequire(path.join(path.resolve(sdkDir), 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError, ErrorCode, LATEST_PROTOCOL_VERSION } = sdk('@modelcontextprotocol/sdk/types.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(probe, limitMs, everyMs = 50) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(everyMs);
  }
}

// A private home, and the environment that keeps every vesk in it and out of
// any assistant session that runs these tests. What a case starts there is
// ended when the case ends, last started first, and only then is the home
// removed: a listener still running would write into it meanwhile.
function makeHome(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-mcp-'));
  const ends = [];
  t.after(async () => {
    for (const end of ends.reverse()) await end();
    fs.rmSync(root, { recursive: true, force: true });
  });
  const env = { ...process.env, TANDREL_HOME: path.join(root, 'home'), HOME: root };
  for (const name of ['CLAUDE_CODE_SESSION_ID', 'CLAUDE_PID', 'VESK_SESSION_ID', 'CLAUDE_PROJECT_DIR']) delete env[name];
  return { root, env, perch: (id) => path.join(root, 'home', 'veskery', id), atEnd: (end) => ends.push(end) };
}

// Runs vesk to its end; {status, stdout, stderr}.
function runVesk(home, args, limitMs = 20_000) {
  return new Promise((resolve) => {
    const child = spawn(vesk, args, { env: home.env, cwd: home.root, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
  });
}

// A listener of the id, idle and registered: messages sent to it now are
// shown at once on its standard output.
async function startListener(home, id) {
  const child = spawn(vesk, ['poll', id, 'listen', '--live'], { env: home.env, cwd: home.root, stdio: ['ignore', 'pipe', 'pipe'] });
  const listener = { child, out: '', err: '' };
  child.stdout.on('data', (chunk) => { listener.out += chunk; });
  child.stderr.on('data', (chunk) => { listener.err += chunk; });
  const ended = new Promise((resolve) => child.on('close', resolve));
  home.atEnd(async () => {
    child.kill('SIGKILL');
    await Promise.race([ended, sleep(5_000)]);
  });
  const ready = await waitUntil(() => fs.existsSync(path.join(home.perch(id), '.idle-ready')), 20_000);
  assert.ok(ready, `the listener of ${id} never became idle: ${listener.err}`);
  return listener;
}

// The SDK's client over vesk mcp with these arguments; closed when the case ends.
async function connect(home, args = []) {
  const transport = new StdioClientTransport({ command: vesk, args: ['mcp', ...args], env: home.env, cwd: home.root, stderr: 'pipe' });
  // The client hands a transport that can take it the version it agreed on.
  let agreed = null;
  transport.setProtocolVersion = (version) => { agreed = version; };
  const client = new Client({ name: 'tandrel-tests', version: '1.0.0' });
  await client.connect(transport);
  home.atEnd(() => client.close());
  return { client, transport, agreed };
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

test('the handshake agrees on the newest version and lists the tools with their schemas', async (t) => {
  const home = makeHome(t);
  const { client, agreed } = await connect(home);
  assert.equal(agreed, LATEST_PROTOCOL_VERSION);
  assert.equal(client.getServerVersion().name, 'vesk');
  assert.match(client.getServerVersion().version, /^\d+\.\d+\.\d+$/);
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /reply answers a message by its id/);
  await client.ping();
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['send', 'reply', 'status', 'alarm', 'log']);
  const send = tools.find((tool) => tool.name === 'send');
  assert.deepEqual(send.inputSchema.required, ['to', 'text']);
  assert.equal(send.inputSchema.properties.text.type, 'string');
  assert.deepEqual(tools.find((tool) => tool.name === 'reply').inputSchema.required, ['id', 'text']);
  const log = tools.find((tool) => tool.name === 'log');
  assert.equal(log.inputSchema.required, undefined);
  assert.equal(log.inputSchema.properties.limit.type, 'integer');
  // A client without monitors, with an id of its own, also has read.
  const own = await connect(home, ['--id', 'reader']);
  assert.deepEqual((await own.client.listTools()).tools.map((tool) => tool.name),
    ['send', 'reply', 'status', 'alarm', 'log', 'read']);
  assert.match(own.client.getInstructions(), /This session's id is reader/);
});

test('send reaches a running listener, from the server\'s id, and says so', async (t) => {
  const home = makeHome(t);
  const listener = await startListener(home, 'peer');
  const { client } = await connect(home, ['--id', 'me']);
  const result = await client.callTool({ name: 'send', arguments: { to: 'peer', text: 'over mcp & back' } });
  assert.equal(result.isError, false);
  const [, id] = /^message ([0-9a-z]{7}) read by the listener of peer$/.exec(textOf(result)) ?? [];
  assert.ok(id, `receipt: ${textOf(result)}`);
  // The peer is shown it under the id its receipt named.
  const shown = await waitUntil(
    () => listener.out.includes(`<EVENT type="msg" from="me" id="${id}">over mcp &amp; back</EVENT>`), 10_000);
  assert.ok(shown, `the listener showed: ${listener.out}`);
  // An id nothing is known of is most likely a typo: refused, with the id
  // it is close to, as vesk send says it.
  const typo = await client.callTool({ name: 'send', arguments: { to: 'peeer', text: 'astray' } });
  assert.equal(typo.isError, true);
  assert.match(textOf(typo), /^not sent to peeer: nothing is known of peeer here: .*; did you mean peer\? To queue it /);
  // Asked to, it queues for a session that starts later.
  const queued = await client.callTool({ name: 'send', arguments: { to: 'later', text: 'wait', queue: true } });
  assert.equal(queued.isError, false);
  assert.match(textOf(queued), /^message [0-9a-z]{7} queued in the spool of later \(1 waiting\)$/);
});

test('a refusal is a result marked as an error, and the message goes nowhere', async (t) => {
  const home = makeHome(t);
  const { client } = await connect(home, ['--id', 'me']);
  const cases = [
    [{ name: 'send', arguments: { to: '..', text: 'x' } }, /^send: not a listener id: "\.\."/],
    [{ name: 'send', arguments: { to: 'peer' } }, /^send: "text" is required$/],
    [{ name: 'send', arguments: { to: 'peer', text: 5 } }, /^send: "text" must be a string$/],
    [{ name: 'alarm', arguments: { when: '5m', message: 'x' } }, /did you mean \+5m/],
    [{ name: 'status', arguments: { id: 'nobody' } }, /^status: nothing is known of a listener nobody in /],
  ];
  for (const [call, says] of cases) {
    const result = await client.callTool(call);
    assert.equal(result.isError, true, JSON.stringify(call));
    assert.match(textOf(result), says);
  }
  const spool = await runVesk(home, ['spool', 'peer']);
  assert.equal(spool.stdout, '');
});

test('protocol faults come back as the SDK\'s errors with their codes', async (t) => {
  const home = makeHome(t);
  const { client } = await connect(home);
  const { z } = sdk('zod');
  const cases = [
    [() => client.callTool({ name: 'no-such-tool', arguments: {} }), ErrorCode.InvalidParams],
    [() => client.request({ method: 'resources/list' }, z.object({}).passthrough()), ErrorCode.MethodNotFound],
    [() => client.request({ method: 'tools/call', params: { arguments: {} } }, z.object({}).passthrough()), ErrorCode.InvalidParams],
  ];
  for (const [call, code] of cases) {
    await assert.rejects(call, (error) => error instanceof McpError && error.code === code);
  }
  // The server goes on after each of them.
  await client.ping();
});

test('status names the listeners and, last, the server\'s own id', async (t) => {
  const home = makeHome(t);
  await startListener(home, 'peer');
  const { client } = await connect(home, ['--id', 'me']);
  const text = textOf(await client.callTool({ name: 'status', arguments: {} }));
  assert.match(text, /^peer +running +\d+ +idle /m);
  assert.ok(text.endsWith('this session is me\n'), text);
  const detail = textOf(await client.callTool({ name: 'status', arguments: { id: 'peer' } }));
  assert.match(detail, /^listener +running \(pid \d+\)$/m);
});

test('alarm is stored for the server\'s id, and read brings it once due', async (t) => {
  const home = makeHome(t);
  const { client } = await connect(home, ['--id', 'me']);
  const set = await client.callTool({ name: 'alarm', arguments: { when: '+1s', message: 'stand up' } });
  assert.equal(set.isError, false);
  assert.match(textOf(set), /^alarm for me due at \S+ stored in .*pulses\/me\.json$/);
  const alarms = await runVesk(home, ['alarms', 'me']);
  assert.match(alarms.stdout, /\tstand up\n$/);
  await sleep(2_100);
  const read = textOf(await client.callTool({ name: 'read', arguments: {} }));
  assert.match(read, /^<EVENT type="alarm" target-time="[^"]+" current-time="[^"]+">stand up<\/EVENT>\n$/);
});

test('read returns what waits for the id and marks it shown only when called', async (t) => {
  const home = makeHome(t);
  // The server makes its id known at its start: senders are not refused.
  const { client } = await connect(home, ['--id', 'me']);
  for (const body of ['first', 'second <b>']) {
    const sent = await runVesk(home, ['send', 'me', body, '--from', 'web']);
    assert.equal(sent.status, 0, sent.stderr);
  }
  // Listing and other calls mark nothing.
  await client.listTools();
  await client.callTool({ name: 'status', arguments: {} });
  assert.match((await runVesk(home, ['spool', 'me'])).stdout, /\tweb\tsecond <b>\n$/);

  const read = await client.callTool({ name: 'read', arguments: {} });
  assert.equal(read.isError, false);
  assert.match(textOf(read), new RegExp('^<EVENT type="msg" from="web" id="[0-9a-z]{7}">first</EVENT>\n'
    + '<EVENT type="msg" from="web" id="[0-9a-z]{7}">second &lt;b&gt;</EVENT>\n$'));
  // Marked once the answer was out: the spool holds nothing undelivered, and
  // a sender waiting on it is told its message was shown.
  const spool = await waitUntil(async () => (await runVesk(home, ['spool', 'me'])).stdout === '', 5_000);
  assert.ok(spool, 'what read returned is still undelivered');
  assert.equal(textOf(await client.callTool({ name: 'read', arguments: {} })), 'no messages waiting for me');
  const waiting = runVesk(home, ['send', 'me', 'third', '--from', 'web', '--wait', '10s']);
  const third = await waitUntil(async () => {
    const text = textOf(await client.callTool({ name: 'read', arguments: {} }));
    return /from="web" id="[0-9a-z]{7}">third</.test(text) ? text : null;
  }, 10_000, 200);
  assert.ok(third, 'read never returned the third message');
  const waited = await waiting;
  assert.equal(waited.status, 0, waited.stderr);
  assert.match(waited.stdout, /shown to the session of me\n$/);
});

test('reply answers a message by its id, and status and log say how far each got', async (t) => {
  const home = makeHome(t);
  const listener = await startListener(home, 'peer');
  const { client } = await connect(home, ['--id', 'me']);
  const asked = await runVesk(home, ['send', 'me', 'is the schema in?', '--from', 'peer']);
  assert.equal(asked.status, 0, asked.stderr);
  const [, question] = /^message ([0-9a-z]{7}) /.exec(asked.stdout) ?? [];
  assert.ok(question, asked.stdout);
  const stateOf = async (id) => {
    const status = await client.callTool({ name: 'status', arguments: { id } });
    assert.equal(status.isError, false, textOf(status));
    return /^state +(.+)$/m.exec(textOf(status))?.[1];
  };
  assert.equal(await stateOf(question), 'queued');
  assert.match(textOf(await client.callTool({ name: 'read', arguments: {} })), new RegExp(`id="${question}">is the schema in\\?<`));
  // Marked once read's answer was out.
  assert.ok(await waitUntil(async () => await stateOf(question) === 'shown to the session', 5_000), 'never shown');

  const replied = await client.callTool({ name: 'reply', arguments: { id: question, text: 'yes, in main' } });
  assert.equal(replied.isError, false, textOf(replied));
  const [, answer] = /^message ([0-9a-z]{7}) read by the listener of peer$/.exec(textOf(replied)) ?? [];
  assert.ok(answer, `receipt: ${textOf(replied)}`);
  const shown = await waitUntil(() => listener.out.includes(
    `<EVENT type="msg" from="me" id="${answer}" re="${question}">yes, in main</EVENT>`), 10_000);
  assert.ok(shown, `the listener showed: ${listener.out}`);
  assert.equal(await stateOf(question), 'answered');

  const thread = textOf(await client.callTool({ name: 'log', arguments: { id: question } }));
  assert.match(thread, new RegExp(`^ID\tSENT\tFROM\tTO\tRE\tSTATE\tTEXT\n${question}\t\\S+\tpeer\tme\t-\tanswered\tis the schema in\\?\n`
    + `${answer}\t\\S+\tme\tpeer\t${question}\t(read|shown)\tyes, in main\n$`));
  const searched = await client.callTool({ name: 'log', arguments: { grep: 'schema', limit: 1 } });
  assert.equal(searched.isError, false);
  assert.match(textOf(searched), new RegExp(`\n${question}\t[^\n]+\n$`));
  const refusals = [
    [{ name: 'reply', arguments: { id: 'k3v9x2m', text: 'x' } }, /^reply: not sent: no message k3v9x2m is known in /],
    [{ name: 'reply', arguments: { id: question } }, /^reply: "text" is required$/],
    [{ name: 'log', arguments: { id: 'k3v9x2m' } }, /^log: no message k3v9x2m is kept in the history$/],
    [{ name: 'log', arguments: { limit: 'ten' } }, /^log: "limit" must be an integer$/],
  ];
  for (const [call, says] of refusals) {
    const result = await client.callTool(call);
    assert.equal(result.isError, true, JSON.stringify(call));
    assert.match(textOf(result), says);
  }
});

test('read is refused while a listener serves the id', async (t) => {
  const home = makeHome(t);
  await startListener(home, 'me');
  const { client } = await connect(home, ['--id', 'me']);
  const read = await client.callTool({ name: 'read', arguments: {} });
  assert.equal(read.isError, true);
  assert.match(textOf(read), /^read: the listener of me runs/);
});

test('the server ends cleanly when its input closes, and on SIGINT or SIGTERM', async (t) => {
  const home = makeHome(t);
  const { client, transport } = await connect(home);
  const pid = transport.pid;
  const started = Date.now();
  await client.close();
  // The SDK ends the input first and signals only after 2 s.
  assert.ok(Date.now() - started < 1_500, `closing took ${Date.now() - started} ms`);
  assert.throws(() => process.kill(pid, 0));

  for (const signal of ['SIGINT', 'SIGTERM']) {
    const child = spawn(vesk, ['mcp'], { env: home.env, cwd: home.root, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
    assert.ok(await waitUntil(() => out.includes('"id":1'), 10_000), `no answer to ping: ${out}`);
    const ended = new Promise((resolve) => child.on('close', (status, by) => resolve({ status, by })));
    // The client's /exit sends SIGINT and leaves the input open.
    child.kill(signal);
    const end = await Promise.race([ended, sleep(5_000).then(() => null)]);
    if (!end) child.kill('SIGKILL');
    assert.deepEqual(end, { status: 0, by: null }, signal);
  }
});
