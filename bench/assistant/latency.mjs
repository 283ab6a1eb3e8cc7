// Send -> the model's request, through the tandrel plugin, beside the same
// client's delay for a monitor that prints a plain line (line_monitor.mjs),
// both in one session of the real client, interleaved:
//
//   node bench/assistant/latency.mjs CLAUDE MARKETPLACE
//
// Every sample ends when the stand-in model service has the request that
// shows the message. It starts, for the three rows:
//   - when `vesk send` is started (its process and connection count too);
//   - when a frame is written to the listener's endpoint, as the reference's
//     line is written to its socket: the row to hold beside the reference;
//   - reference: when a line is written to the reference monitor's socket.
// Sends are spaced so that no monitor comes near the client's output limit.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { check, shownMessage, sleep, waitUntil, Workspace } from '../../tests/assistant/harness.mjs';
import { ModelStandin } from '../../tests/assistant/model_standin.mjs';

const [claude, marketplace] = process.argv.slice(2);
const SAMPLES = Number(process.env.SAMPLES ?? 20);
const SPACING_MS = 3_000;
const SESSION = '0a7e1c5d-0000-4000-8000-0000000000be';
const here = path.dirname(fileURLToPath(import.meta.url));

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

const standin = await new ModelStandin().start();
const ws = new Workspace({ claude, marketplace: path.resolve(marketplace), standin });
try {
  // The reference plugin, in a marketplace of its own.
  const reference = path.join(ws.root, 'reference');
  const portFile = path.join(ws.root, 'reference-port');
  fs.mkdirSync(path.join(reference, '.claude-plugin'), { recursive: true });
  fs.mkdirSync(path.join(reference, 'lines', '.claude-plugin'), { recursive: true });
  fs.mkdirSync(path.join(reference, 'lines', 'monitors'), { recursive: true });
  fs.writeFileSync(path.join(reference, '.claude-plugin', 'marketplace.json'), JSON.stringify({
    name: 'reference', owner: { name: 'bench' }, plugins: [{ name: 'lines', source: './lines', description: 'reference' }],
  }));
  fs.writeFileSync(path.join(reference, 'lines', '.claude-plugin', 'plugin.json'),
    JSON.stringify({ name: 'lines', version: '1.0.0', description: 'reference monitor', author: { name: 'bench' } }));
  fs.copyFileSync(path.join(here, 'line_monitor.mjs'), path.join(reference, 'lines', 'line_monitor.mjs'));
  fs.writeFileSync(path.join(reference, 'lines', 'monitors', 'monitors.json'), JSON.stringify([{
    name: 'lines', command: `node "\${CLAUDE_PLUGIN_ROOT}/line_monitor.mjs" "${portFile}"`,
    description: 'reference', when: 'always' }]));

  await ws.setup();
  for (const args of [['plugin', 'marketplace', 'add', reference], ['plugin', 'install', 'lines@reference']]) {
    const result = await ws.claudeCli(args);
    check(result.status === 0, `claude ${args.join(' ')}: ${result.stdout}${result.stderr}`);
  }
  const session = await ws.startSession({ name: 'bench', dir: ws.project('bench'), sessionId: SESSION });
  check(await ws.listenerOf('bench', SESSION), 'the tandrel listener did not come up');
  const port = await waitUntil(() => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8')), 30_000);
  check(port, 'the reference monitor did not come up');

  const status = JSON.parse((await ws.vesk(['status', 'bench', '--json'])).stdout).listeners[0];
  const [host, listenerPort] = status.address.split(':');
  // One message as the endpoint takes it: a 4-byte big-endian length, then
  // the reply-to framing of sender and body and a line feed.
  const writeFrame = (sender, body) => {
    const payload = Buffer.from(`__REPLY_TO__:${sender}\n${body}\n`, 'utf8');
    const length = Buffer.alloc(4);
    length.writeUInt32BE(payload.length);
    net.connect(Number(listenerPort), host).end(Buffer.concat([length, payload]));
  };

  const viaCommand = [];
  const viaFrame = [];
  const plain = [];
  for (let i = 1; i <= SAMPLES; i++) {
    let from = standin.requests.length;
    let started = Date.now();
    const sent = await ws.vesk(['send', 'bench', `command-${i}`, '--from', 'bench-peer']);
    check(sent.status === 0, `vesk send: ${sent.stderr}`);
    let turn = await session.shown(shownMessage('bench-peer', `command-${i}`), 30_000, from);
    check(turn, `command-${i} never reached the model`);
    viaCommand.push(turn.at - started);
    await sleep(SPACING_MS);

    from = standin.requests.length;
    started = Date.now();
    writeFrame('bench-peer', `frame-${i}`);
    turn = await session.shown(shownMessage('bench-peer', `frame-${i}`), 30_000, from);
    check(turn, `frame-${i} never reached the model`);
    viaFrame.push(turn.at - started);
    await sleep(SPACING_MS);

    from = standin.requests.length;
    started = Date.now();
    const socket = net.connect(port, '127.0.0.1');
    socket.end(`reference-${i}\n`);
    turn = await session.shown(`<event>reference-${i}</event>`, 30_000, from);
    check(turn, `reference-${i} never reached the model`);
    plain.push(turn.at - started);
    await sleep(SPACING_MS);
  }

  const row = (name, values) => console.log(
    `${name.padEnd(46)} ${String(percentile(values, 0.5)).padStart(7)} ${String(percentile(values, 0.99)).padStart(7)}`);
  console.log(`send -> the model's request, ${SAMPLES} samples each, interleaved in one session (ms)`);
  console.log(`${'row'.padEnd(46)} ${'p50'.padStart(7)} ${'p99'.padStart(7)}`);
  row('vesk send (its process included)', viaCommand);
  row('a frame to the listener\'s endpoint', viaFrame);
  row('reference: a line to a plain monitor', plain);
  console.log(`the listener's part at p50: ${percentile(viaFrame, 0.5) - percentile(plain, 0.5)} ms`
    + ' (frame row less the reference; target: at most 10 ms)');
  await session.exit();
} finally {
  await ws.cleanup();
  await standin.stop();
  ws.removeFiles();
}
