// The tandrel plugin inside real sessions of the assistant's client:
//
//   node tests/assistant/run.mjs CLAUDE MARKETPLACE
//
// CLAUDE is the client's executable (the pinned npm package), MARKETPLACE the
// folder that scripts/plugin made. The model service is a stand-in on
// 127.0.0.1 (model_standin.mjs). Cases share two sessions in one project
// folder where that keeps them independent; each case says what it showed,
// and the run ends with status 1 when any failed.
import fs from 'node:fs';
import path from 'node:path';

import {
  alive, check, Failure, MCP_TOOLS, receiptId, receiptWords, run, shownMessage, sleep, waitUntil, Workspace,
} from './harness.mjs';
import { isSafetyCheck, ModelStandin } from './model_standin.mjs';

const [claude, marketplace] = process.argv.slice(2);
if (!claude || !marketplace) {
  console.error('usage: node tests/assistant/run.mjs CLAUDE MARKETPLACE');
  process.exit(2);
}

// The whole run, however it goes.
const RUN_LIMIT_MS = 12 * 60_000;
// How long the model may take to be shown something.
const SHOWN_MS = 30_000;

const SESSION_ONE = '0a7e1c5d-0000-4000-8000-000000000001';
const SESSION_TWO = '0a7e1c5d-0000-4000-8000-000000000002';
const SESSION_THREE = '0a7e1c5d-0000-4000-8000-000000000003';

const standin = await new ModelStandin().start();
const ws = new Workspace({ claude, marketplace: path.resolve(marketplace), standin });
const results = [];
const state = {};

async function testCase(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`PASS  ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL  ${name}: ${error instanceof Failure ? error.message : error.stack}`);
  }
}

function need(...keys) {
  for (const key of keys) check(state[key], `needs ${key}, which an earlier case did not bring up`);
}

async function sendOk(recipient, body, from = 'tester') {
  const sent = await ws.vesk(['send', recipient, body, '--from', from]);
  check(sent.status === 0, `vesk send ${recipient} failed (${sent.status}): ${sent.stderr}`);
  return sent.stdout.trim();
}

const watchdog = setTimeout(async () => {
  console.log(`FAIL  the run took longer than ${RUN_LIMIT_MS / 60_000} minutes`);
  await ws.cleanup();
  process.exit(1);
}, RUN_LIMIT_MS);

try {
  await ws.setup();
  const folder = ws.project('alpha');

  await testCase('the listener comes up with the session\'s id', async () => {
    state.one = await ws.startSession({ name: 'one', dir: folder, sessionId: SESSION_ONE });
    const record = await ws.listenerOf('alpha', SESSION_ONE);
    check(record, `no live listener alpha recording session ${SESSION_ONE}: ${JSON.stringify(ws.record('alpha'))}`);
    check(record.state === 'live' && record.mode === 'msg', `record: ${JSON.stringify(record)}`);
    state.listenerPid = record.pid;
  });

  await testCase('a message from vesk send reaches the model', async () => {
    need('one');
    // Started from the marketplace's folder, the listener hands over to the
    // installed copy at once; a message that comes meanwhile waits in the spool.
    const receipt = await sendOk('alpha', 'ping-one');
    check(receiptWords(receipt).startsWith('read by the listener of alpha')
      || receiptWords(receipt).startsWith('queued in the spool of alpha'), `receipt: ${receipt}`);
    // The model sees the message under the id its receipt named.
    const turn = await state.one.shown(shownMessage('tester', 'ping-one', receiptId(receipt)), SHOWN_MS);
    check(turn, 'the model was never shown ping-one');
    // The session-start hook's text is in the session's context.
    check(turn.body.messages.some((m) => JSON.stringify(m.content).includes('listener id is alpha.')),
      'the model was not told its listener id');
    const outside = await ws.outsideConnections();
    check(outside.length === 0, `the client talks to more than 127.0.0.1:\n${outside.join('\n')}`);
  });

  await testCase('a message sent during a slow turn is queued and reaches the model after that turn', async () => {
    need('one');
    // A slow turn, and a prompt typed while it runs: the client runs that
    // prompt's turn right after the first one's Stop, without another hook
    // before it. The session stays busy through both.
    const from = standin.requests.length;
    standin.plan(SESSION_ONE, { delayMs: 3_000, text: 'slow ok' });
    standin.plan(SESSION_ONE, { delayMs: 5_000, text: 'slow again' });
    await state.one.submit('take your time');
    check(await state.one.shown('take your time', SHOWN_MS, from), 'the slow turn never reached the model');
    await state.one.submit('and then this');
    const slow = await state.one.shown('and then this', SHOWN_MS, from);
    check(slow, 'the typed prompt\'s turn never reached the model');
    const receipt = await sendOk('alpha', 'during-the-slow-turn');
    // The listener knows its session is busy, and the receipt says so.
    check(receiptWords(receipt) === 'read by the listener of alpha while its session is busy: queued in its spool, '
      + 'to be shown once the session is idle', `receipt: ${receipt}`);
    const spool = await ws.vesk(['spool', 'alpha']);
    check(spool.stdout.includes('during-the-slow-turn'), `not queued while the turn ran: ${spool.stdout}${spool.stderr}`);
    const after = await state.one.shown(shownMessage('tester', 'during-the-slow-turn', receiptId(receipt)), SHOWN_MS,
      from);
    check(after, 'the queued message never reached the model');
    check(slow.done !== null && after.at >= slow.done, 'the queued message was shown before the slow turn ended');
  });

  await testCase('an alarm reaches the model', async () => {
    need('one');
    const set = await ws.vesk(['alarm', 'alpha', '+2s', 'alarm-for-alpha']);
    check(set.status === 0, `vesk alarm failed: ${set.stderr}`);
    const turn = await state.one.shown('alarm-for-alpha&lt;/EVENT&gt;', SHOWN_MS);
    check(turn && turn.shown.includes('&lt;EVENT type="alarm"'), 'the model was never shown the alarm');
  });

  await testCase('a stream of messages all reach the model, however fast they come', async () => {
    need('one');
    // The client drops monitor output that comes faster than it takes it
    // (about a dozen reads at once, then one every two and a half seconds);
    // the listener holds back and sends what waits together.
    const bodies = Array.from({ length: 24 }, (_, i) => `stream-${i + 1}`);
    for (const body of bodies) {
      await sendOk('alpha', body);
      await sleep(250);
    }
    for (const body of bodies) {
      check(await state.one.shown(shownMessage('tester', body), SHOWN_MS), `${body} never reached the model`);
    }
  });

  await testCase('a second session in the same folder gets its own id, and its model answers a peer unasked', async () => {
    // No allow rule: the plugin's own hook lets the reply run in manual mode.
    state.two = await ws.startSession({ name: 'two', dir: folder, sessionId: SESSION_TWO, allowedTools: null });
    const record = await ws.listenerOf('alpha-2', SESSION_TWO);
    check(record, `no live listener alpha-2 recording session ${SESSION_TWO}: ${JSON.stringify(ws.record('alpha-2'))}`);
    check(ws.record('alpha')?.session_id === SESSION_ONE, 'alpha changed hands');
    // Two's model answers with vesk send, as the plugin told it: the shell
    // finds vesk, and the message goes out from two's own id.
    standin.plan(SESSION_TWO, { command: 'vesk send alpha "reply from two"' });
    await sendOk('alpha-2', 'please reply');
    check(await state.two.shown(shownMessage('tester', 'please reply'), SHOWN_MS), 'two was never shown the request');
    check(await state.two.shown(/message [0-9a-z]{7} read by the listener of alpha/, SHOWN_MS),
      'two\'s vesk send did not deliver');
    check(await state.one.shown(shownMessage('alpha-2', 'reply from two'), SHOWN_MS), 'one was never shown two\'s reply');
  });

  await testCase('the model of a session sends with the plugin\'s MCP tool, its peer answers with the reply tool, and each is shown the other\'s', async () => {
    need('one', 'two');
    const from = standin.requests.length;
    standin.plan(SESSION_TWO, { tool: { name: `${MCP_TOOLS}__send`, input: { to: 'alpha', text: 'reply over mcp' } } });
    // One answers two's message by the id its record showed one's model.
    let answered = null;
    standin.plan(SESSION_ONE, { tool: { name: `${MCP_TOOLS}__reply`, input: (shown) => {
      answered = /from="alpha-2" id="([0-9a-z]{7})"&gt;reply over mcp&lt;/.exec(shown)?.[1] ?? 'missing';
      return { id: answered, text: 'answered over mcp' };
    } } });
    await sendOk('alpha-2', 'please reply with the tool');
    const asked = await state.two.shown(shownMessage('tester', 'please reply with the tool'), SHOWN_MS, from);
    check(asked, 'two was never shown the request');
    // The server's instructions and the tool's name reach the model.
    const context = JSON.stringify(asked.body);
    check(context.includes('tandrel passes messages between'), 'the model was not given the server\'s instructions');
    check(context.includes(`${MCP_TOOLS}__send`), 'the model was not told of the send tool');
    // The tool's result is the receipt; the message goes out from two's id.
    check(await state.two.shown(/message [0-9a-z]{7} read by the listener of alpha/, SHOWN_MS, from),
      'two\'s send tool did not deliver');
    check(await state.one.shown(shownMessage('alpha-2', 'reply over mcp'), SHOWN_MS, from),
      'one was never shown two\'s message');
    check(await state.one.shown(/message [0-9a-z]{7} read by the listener of alpha-2/, SHOWN_MS, from),
      `one's reply tool did not deliver (it answered ${answered})`);
    check(await state.two.shown(new RegExp(`&lt;EVENT type="msg" from="alpha" id="[0-9a-z]{7}" re="${answered}"&gt;answered over mcp&lt;/EVENT&gt;`),
      SHOWN_MS, from), `two was never shown one's answer to ${answered}`);
  });

  await testCase('in manual mode a compound command, or any with the home\'s setting off, is still asked', async () => {
    need('two');
    // Each is planned for two's next turn, which a typed prompt starts; the
    // question stops the turn until it is answered (Escape: no).
    const asked = async (command, prompt) => {
      standin.plan(SESSION_TWO, { command });
      const from = standin.requests.length;
      await state.two.submit(prompt);
      check(await state.two.shown(prompt, SHOWN_MS, from), `two never took the turn for: ${command}`);
      check(await state.two.waitForScreen(/Do you want to proceed/, SHOWN_MS),
        `no question for: ${command}\n${await state.two.screen()}`);
      await ws.tmux(['send-keys', '-t', 'two', 'Escape']);
      check(await state.two.waitForScreen(/Interrupted/, SHOWN_MS), `the question did not go away:\n${await state.two.screen()}`);
    };
    const touched = path.join(ws.root, 'compound-ran');
    await asked(`vesk send alpha "compound" && touch ${touched}`, 'compound please');
    check(!fs.existsSync(touched), 'the compound command ran');

    const settings = path.join(ws.tandrelHome, 'settings.json');
    fs.writeFileSync(settings, '{"allow_own_tools": false}');
    try {
      await asked('vesk send alpha "with the setting off"', 'setting off please');
    } finally {
      fs.rmSync(settings, { force: true });
    }
    const spool = await ws.vesk(['spool', 'alpha']);
    check(!`${spool.stdout}${await state.one.screen()}`.includes('with the setting off'), 'a declined send went out');
  });

  await testCase('in auto mode the model\'s vesk send runs with no safety check, and a compound one is checked', async () => {
    need('one');
    state.three = await ws.startSession({ name: 'three', dir: ws.project('gamma'), sessionId: SESSION_THREE,
      mode: 'auto', allowedTools: null });
    check(await ws.listenerOf('gamma', SESSION_THREE), 'no listener gamma for the auto-mode session');
    const from = standin.requests.length;
    standin.plan(SESSION_THREE, { command: 'vesk send alpha "reply from auto mode"' });
    await sendOk('gamma', 'please reply');
    check(await state.one.shown(shownMessage('gamma', 'reply from auto mode'), SHOWN_MS),
      `one was never shown three's reply:\n${await state.three.screen()}`);
    const checks = standin.requests.slice(from).filter(isSafetyCheck).length;
    check(checks === 0, `the own command went through ${checks} safety checks`);

    // A compound command goes to the check. The client sends it to the
    // model service (which the stand-in leaves without a verdict), or, as
    // 2.1.358 does in a session through a local gateway, asks the user
    // itself; either way the command does not run.
    const touched = path.join(ws.root, 'auto-compound-ran');
    const before = standin.requests.length;
    standin.plan(SESSION_THREE, { command: `vesk send alpha "compound" && touch ${touched}` });
    await state.three.submit('compound please');
    check(await state.three.shown('compound please', SHOWN_MS, before), 'three never took the compound turn');
    const held = await waitUntil(async () => standin.requests.slice(before).some(isSafetyCheck)
      || /can't check actions|Do you want to proceed/.test(await state.three.screen()), SHOWN_MS, 200);
    check(held, `the compound command was neither checked nor asked:\n${await state.three.screen()}`);
    await ws.tmux(['send-keys', '-t', 'three', 'Escape']);
    await sleep(500);
    check(!fs.existsSync(touched), 'the compound command ran');
    check(await state.three.exit(), 'the auto-mode client did not end on /exit');
    state.three = null;
  });

  await testCase('a plugin update hands over without losing a message', async () => {
    need('one');
    const before = { ...ws.record('alpha'), pid: ws.statusPid('alpha') };
    const manifestFile = path.join(marketplace, 'tandrel', '.claude-plugin', 'plugin.json');
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    const [major, minor, patch] = manifest.version.split('.').map(Number);
    const next = `${major}.${minor}.${patch + 1}`;
    fs.writeFileSync(manifestFile, JSON.stringify({ ...manifest, version: next }, null, 2));

    // Messages keep coming while the update is made and the listener hands over.
    const bodies = Array.from({ length: 8 }, (_, i) => `during-update-${i + 1}`);
    const sending = (async () => {
      const receipts = [];
      for (const body of bodies) {
        const sent = await ws.vesk(['send', 'alpha', body, '--from', 'tester']);
        receipts.push(sent.status === 0 ? sent.stdout.trim() : `status ${sent.status}: ${sent.stderr.trim()}`);
        await sleep(300);
      }
      return receipts;
    })();
    const updates = [];
    for (const args of [['plugin', 'marketplace', 'update', 'fenlow'], ['plugin', 'update', 'tandrel@fenlow']]) {
      updates.push({ args, result: await ws.claudeCli(args) });
    }
    const receipts = await sending;
    for (const { args, result } of updates) {
      check(result.status === 0, `claude ${args.join(' ')} failed: ${result.stdout}${result.stderr}`);
    }
    check(receipts.every((r) => receiptWords(r).startsWith('read by the listener of alpha')
      || receiptWords(r).startsWith('queued in the spool of alpha')),
      `receipts: ${receipts.join(' | ')}`);

    const after = await waitUntil(async () => {
      const record = await ws.listenerOf('alpha', SESSION_ONE, 1_000);
      return record && record.pid !== before.pid ? record : null;
    }, 30_000, 200);
    check(after, 'the listener did not hand over to the new version');
    const exe = fs.readlinkSync(`/proc/${after.pid}/exe`);
    check(exe.includes(`${path.sep}${next}${path.sep}`), `the successor runs ${exe}, not version ${next}`);
    check(after.state === 'live' && after.mode === before.mode, `successor record: ${JSON.stringify(after)}`);
    for (const body of bodies) {
      check(await state.one.shown(shownMessage('tester', body), SHOWN_MS), `${body} never reached the model`);
    }
  });

  await testCase('/exit ends the listener cleanly', async () => {
    need('two');
    const pid = ws.statusPid('alpha-2');
    check(await state.two.exit(), 'the client did not end on /exit');
    check(await waitUntil(() => !alive(pid), 10_000), 'the listener outlived its session');
    check(!fs.existsSync(path.join(ws.perch('alpha-2'), 'ready')), 'ready was left behind');
    const status = await ws.status('alpha-2');
    check(status && !status.alive && status.address === null, `registry row left behind: ${JSON.stringify(status)}`);
    state.two = null;
  });

  await testCase('a message for an ended session waits for it: a new session in its folder gets another id, '
    + 'and the resumed one is shown it', async () => {
    need('one');
    const receipt = await sendOk('alpha-2', 'for-two-alone');
    check(/^queued in the spool of alpha-2 \(1 waiting\); its assistant session ended .*: it is shown this message if that session is resumed$/
      .test(receiptWords(receipt)), `receipt: ${receipt}`);
    state.three = await ws.startSession({ name: 'three', dir: folder, sessionId: SESSION_THREE });
    check(await ws.listenerOf('alpha-3', SESSION_THREE), `no listener alpha-3 for the new session: ${JSON.stringify(ws.record('alpha-3'))}`);
    await sendOk('alpha-3', 'for-three-alone');
    check(await state.three.shown(shownMessage('tester', 'for-three-alone'), SHOWN_MS), 'three was never shown its message');
    const from = standin.requests.length;
    state.two = await ws.startSession({ name: 'two-again', dir: folder, sessionId: SESSION_TWO, resume: true });
    check(await ws.listenerOf('alpha-2', SESSION_TWO), `no listener alpha-2 for the resumed session: ${JSON.stringify(ws.record('alpha-2'))}`);
    check(await state.two.shown(shownMessage('tester', 'for-two-alone'), SHOWN_MS, from),
      'the resumed session was never shown what waited');
    // The client shows no start context equal to one the session has seen; a
    // resumed session's says when it was made, so the model is told again.
    check(await state.two.shown('listener id is alpha-2.', SHOWN_MS, from), 'the resumed session was not told its id');
    // Each message shown once, and only to its own conversation.
    const showing = (body) => standin.requests
      .filter((r) => (r.body.tools ?? []).length > 0 && shownMessage('tester', body).test(r.shown)).map((r) => r.session);
    check(JSON.stringify(showing('for-two-alone')) === JSON.stringify([SESSION_TWO]), `for-two-alone shown to ${showing('for-two-alone')}`);
    check(JSON.stringify(showing('for-three-alone')) === JSON.stringify([SESSION_THREE]), `for-three-alone shown to ${showing('for-three-alone')}`);
    check(await state.two.exit(), 'the resumed client did not end on /exit');
    state.two = null;
  });

  await testCase('a stop request that its listener never took ends no later listener', async () => {
    need('three');
    const stuck = await ws.listenerOf('alpha-3', SESSION_THREE);
    check(stuck?.parent_pid, `no client recorded for alpha-3: ${JSON.stringify(stuck)}`);
    const claims = JSON.parse(fs.readFileSync(path.join(ws.tandrelHome, 'sessions.json'), 'utf8'));
    check(claims['alpha-3']?.client_pid === stuck.parent_pid, `the record names client ${stuck.parent_pid}, the claim ${claims['alpha-3']?.client_pid}`);
    // The client dies while its listener is stuck; the session is resumed,
    // and its new listener asks the stuck one to stop, which then dies too,
    // the request untaken.
    process.kill(stuck.pid, 'SIGSTOP');
    process.kill(stuck.parent_pid, 'SIGKILL');
    check(await waitUntil(async () => !(await state.three.running()), 10_000), 'the killed client\'s pane stayed');
    state.three = await ws.startSession({ name: 'three-again', dir: folder, sessionId: SESSION_THREE, resume: true });
    const request = path.join(ws.perch('alpha-3'), '.stop');
    check(await waitUntil(() => fs.existsSync(request), 10_000), 'the new listener made no stop request');
    process.kill(stuck.pid, 'SIGKILL');
    const next = await waitUntil(async () => {
      const record = await ws.listenerOf('alpha-3', SESSION_THREE, 1_000);
      return record && record.pid !== stuck.pid ? record : null;
    }, 20_000, 200);
    check(next, 'no new listener came up');
    await sleep(1_500);
    check(alive(next.pid) && !fs.existsSync(request), `the new listener took the request: alive ${alive(next.pid)}`);
    await sendOk('alpha-3', 'after-the-stale-request');
    check(await state.three.shown(shownMessage('tester', 'after-the-stale-request'), SHOWN_MS), 'the resumed session was not shown a message');
  });

  await testCase('peers that left and joined are named at the next turn, in that turn alone', async () => {
    need('one', 'three');
    // The client adds a hook's context to the system message that leads the
    // conversation: what a turn showed the model is its whole request.
    const turn = async (prompt) => {
      const from = standin.requests.length;
      await state.one.submit(prompt);
      const shown = await state.one.shown(prompt, SHOWN_MS, from);
      check(shown, `one's turn "${prompt}" never reached the model`);
      return { shown: JSON.stringify(shown.body.messages), from };
    };
    await turn('peers-settle');
    check(await state.three.exit(), 'three did not end on /exit');
    const left = await turn('peers-after-leave');
    const leftNews = 'peers changed since the last turn, left: alpha-3. No other session\'s listener is running now.';
    check(left.shown.includes(leftNews), `one was not told that alpha-3 left:\n${left.shown}`);
    state.three = await ws.startSession({ name: 'three-back', dir: folder, sessionId: SESSION_THREE, resume: true });
    check(await ws.listenerOf('alpha-3', SESSION_THREE), 'alpha-3 did not come back');
    const joined = await turn('peers-after-join');
    check(joined.shown.includes(`joined: alpha-3 (${folder}). Live peers now: alpha-3.`), `one was not told that alpha-3 joined:\n${joined.shown}`);
    const quiet = await turn('peers-unchanged');
    const times = (text) => text.split('peers changed since the last turn').length - 1;
    check(times(quiet.shown) === times(joined.shown), `told again: ${times(joined.shown)} lines, then ${times(quiet.shown)}`);
    // The news started no turn of its own.
    check(state.one.turns(left.from).length === 3, `one took ${state.one.turns(left.from).length} turns for 3 prompts`);
    check(await state.three.exit(), 'three did not end on /exit');
    state.three = null;
  });

  await testCase('a session whose listener was stopped is told at its next turn, once, and resumed gets it back', async () => {
    need('one');
    const refused = await ws.vesk(['stop', 'alpha']);
    check(refused.status === 1 && refused.stderr.includes('vesk stop --force alpha'), `stop without --force: ${refused.status} ${refused.stderr}`);
    const pid = ws.statusPid('alpha');
    const stopped = await ws.vesk(['stop', '--force', 'alpha']);
    check(stopped.status === 0, `vesk stop --force alpha: ${stopped.status} ${stopped.stderr}`);
    await sendOk('alpha', 'while-stopped');
    // The client adds a hook's context to the system message that leads the
    // conversation, so what a turn showed the model is its whole request. The
    // monitor's end may start a turn of its own, which is told then.
    let from = standin.requests.length;
    await state.one.submit('is the listener there');
    const told = await state.one.shown('is the listener there', SHOWN_MS, from);
    const news = `this session's listener (alpha, pid ${pid}) is not running: it was stopped. Messages for alpha wait in its spool`;
    const times = (turn) => JSON.stringify(turn?.body.messages ?? []).split(news).length - 1;
    check(times(told) === 1, `told ${times(told)} times`);
    from = standin.requests.length;
    await state.one.submit('and now');
    const again = await state.one.shown('and now', SHOWN_MS, from);
    check(times(again) === 1, `told ${times(again)} times by the next turn`);
    // What the line advises brings it back, with what waited.
    check(await state.one.exit(), 'one did not end on /exit');
    from = standin.requests.length;
    state.one = await ws.startSession({ name: 'one-again', dir: folder, sessionId: SESSION_ONE, resume: true });
    check(await ws.listenerOf('alpha', SESSION_ONE), 'the resumed session has no listener alpha');
    check(await state.one.shown(shownMessage('tester', 'while-stopped'), SHOWN_MS, from), 'what waited was never shown');
  });

  await testCase('the hook with no listener, or with bad input, exits 0 quietly', async () => {
    const quiet = ws.env({ TANDREL_HOME: path.join(ws.root, 'no-home'), CLAUDE_CODE_SESSION_ID: 'no-listener' });
    const input = JSON.stringify({ session_id: 'no-listener', cwd: folder, hook_event_name: 'Stop' });
    for (const event of ['UserPromptSubmit', 'Stop', 'SessionEnd']) {
      const result = await run(ws.veskPath, ['hook', event], { env: quiet, cwd: folder, input, limitMs: 10_000 });
      check(result.status === 0 && result.stdout === '' && result.stderr === '',
        `${event} without a listener: ${result.status} ${result.stdout}${result.stderr}`);
    }
    const bare = ws.env();
    for (const input of ['', 'not json', '{"session_id":', '\u0000\u0001']) {
      const result = await run(ws.veskPath, ['hook', 'UserPromptSubmit'], { env: bare, cwd: folder, input, limitMs: 10_000 });
      check(result.status === 0 && result.stdout === '' && result.stderr.split('\n').filter(Boolean).length <= 1,
        `bad input ${JSON.stringify(input)}: ${result.status} ${result.stdout}${result.stderr}`);
    }
    check(!fs.existsSync(path.join(ws.root, 'no-home')), 'a hook without a listener created a home');
  });

  await testCase('/exit of the first session ends its listener cleanly too', async () => {
    need('one');
    const pid = ws.statusPid('alpha');
    check(await state.one.exit(), 'the client did not end on /exit');
    check(await waitUntil(() => !alive(pid), 10_000), 'the listener outlived its session');
    const status = await ws.status('alpha');
    check(status && !status.alive && status.address === null && !fs.existsSync(path.join(ws.perch('alpha'), 'ready')),
      `left behind: ${JSON.stringify(status)}`);
  });
} catch (error) {
  results.push({ name: 'setup', ok: false });
  console.log(`FAIL  setup: ${error instanceof Failure ? error.message : error.stack}`);
} finally {
  clearTimeout(watchdog);
  const left = await ws.cleanup();
  if (left.length > 0) {
    results.push({ name: 'leftovers', ok: false });
    console.log(`FAIL  processes left behind: ${left.map((p) => `${p.pid} ${p.exe}`).join(', ')}`);
  }
  await standin.stop();
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  if (failed === 0) ws.removeFiles();
  else console.log(`files kept in ${ws.root}`);
  process.exitCode = failed === 0 ? 0 : 1;
}
