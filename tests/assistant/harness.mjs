// Runs the real assistant client against the stand-in model service: a
// private profile with the tandrel plugin installed, interactive sessions
// under tmux (a server of our own, on a socket in the work folder), and the
// commands a peer runs. Every wait is bounded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) throw new Failure(message);
}

// Runs a program without a shell; resolves with its status and output. A
// program still running after limitMs is killed and counts as failed.
export function run(program, args, { env, cwd, input, limitMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(program, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('error', (error) => { stderr += String(error); });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status: signal ? 128 : status, stdout, stderr, ms: Date.now() - started });
    });
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

// Polls until probe() gives a truthy value; that value, or null after limitMs.
export async function waitUntil(probe, limitMs, everyMs = 100) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(everyMs);
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// The event record of a message as the model sees it: the client escapes the
// monitor's line for its XML-like notification. With the message's id (from
// its receipt) the very record; without, a pattern that takes any id.
export function shownMessage(from, body, id) {
  if (id) return `&lt;EVENT type="msg" from="${from}" id="${id}"&gt;${body}&lt;/EVENT&gt;`;
  const quoted = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`&lt;EVENT type="msg" from="${quoted(from)}" id="[0-9a-z]{7}"&gt;${quoted(body)}&lt;/EVENT&gt;`);
}

// A receipt of vesk send without the message id it opens with, and that id.
export function receiptWords(receipt) {
  return receipt.replace(/^message [0-9a-z]{7} /, '');
}
export function receiptId(receipt) {
  return /^message ([0-9a-z]{7}) /.exec(receipt)?.[1];
}

const API_KEY = 'sk-ant-standin-key-for-local-tests-only-0123456789';

// The plugin's MCP server, as the client names its tools
// (mcp__plugin_<plugin>_<server>__<tool>); the name alone allows them all.
export const MCP_TOOLS = 'mcp__plugin_tandrel_vesk';

export class Workspace {
  // claude: the client's executable; marketplace: the folder scripts/plugin
  // made; standin: a started ModelStandin.
  constructor({ claude, marketplace, standin }) {
    this.claude = claude;
    this.marketplace = marketplace;
    this.standin = standin;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-assistant-'));
    this.home = path.join(this.root, 'home');
    this.tandrelHome = path.join(this.root, 'tandrel');
    this.socket = path.join(this.root, 'tmux.sock');
    this.veskPath = path.join(marketplace, 'tandrel', 'vesk');
    fs.mkdirSync(this.home, { mode: 0o700 });
    this.projects = [];
  }

  // The environment of the client and of every command: nothing of ours
  // leaks in, and nothing of the client's traffic leaves 127.0.0.1.
  env(extra = {}) {
    return {
      HOME: this.home,
      PATH: `${path.dirname(this.claude)}:/usr/local/bin:/usr/bin:/bin`,
      TANDREL_HOME: this.tandrelHome,
      TMPDIR: path.join(this.root, 'tmp'),
      TERM: 'xterm-256color',
      LANG: 'C.UTF-8',
      SHELL: '/bin/bash',
      ANTHROPIC_BASE_URL: this.standin.url,
      ANTHROPIC_API_KEY: API_KEY,
      DISABLE_AUTOUPDATER: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1',
      ...extra,
    };
  }

  project(name) {
    const dir = path.join(this.root, 'projects', name);
    fs.mkdirSync(dir, { recursive: true });
    this.projects.push(dir);
    this.#writeProfile();
    return dir;
  }

  // The profile the client would otherwise ask for interactively: done with
  // onboarding, the stand-in's key approved, every project trusted.
  #writeProfile() {
    const projects = Object.fromEntries(this.projects.map((dir) => [dir, { hasTrustDialogAccepted: true }]));
    fs.writeFileSync(path.join(this.home, '.claude.json'), JSON.stringify({
      hasCompletedOnboarding: true,
      customApiKeyResponses: { approved: [API_KEY.slice(-20)], rejected: [] },
      projects,
    }));
  }

  async setup() {
    fs.mkdirSync(path.join(this.root, 'tmp'), { mode: 0o700 });
    this.#writeProfile();
    for (const args of [['plugin', 'validate', this.marketplace],
      ['plugin', 'marketplace', 'add', this.marketplace],
      ['plugin', 'install', 'tandrel@fenlow']]) {
      const result = await this.claudeCli(args);
      check(result.status === 0, `claude ${args.join(' ')} failed (${result.status}):\n${result.stdout}${result.stderr}`);
    }
  }

  claudeCli(args) {
    return run(this.claude, args, { env: this.env(), cwd: this.root, limitMs: 60_000 });
  }

  // A peer's vesk command (the plugin's own executable).
  vesk(args, { input, limitMs = 30_000, env = {} } = {}) {
    return run(this.veskPath, args, { env: this.env(env), cwd: this.root, input, limitMs });
  }

  // The listener record of an id, or null.
  record(id) {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.tandrelHome, 'veskery', id, 'info.json'), 'utf8'));
    } catch {
      return null;
    }
  }

  perch(id) { return path.join(this.tandrelHome, 'veskery', id); }

  async status(id) {
    const result = await this.vesk(['status', id, '--json']);
    check(result.status === 0, `vesk status ${id} failed: ${result.stderr}`);
    return JSON.parse(result.stdout).listeners.find((l) => l.id === id) ?? null;
  }

  // The pid in a perch's status file, which every listener writes at its
  // start (the record's pid reads "BUSY" once a start found queued messages).
  statusPid(id) {
    try {
      const match = /pid=(\d+) /.exec(fs.readFileSync(path.join(this.perch(id), 'status'), 'utf8'));
      return match ? Number(match[1]) : null;
    } catch {
      return null;
    }
  }

  // The live listener of an id that records the session: its record, with
  // the listener's pid, once its process runs and its endpoint is registered.
  async listenerOf(id, sessionId, limitMs = 30_000) {
    return waitUntil(async () => {
      const record = this.record(id);
      const pid = this.statusPid(id);
      if (!record || record.session_id !== sessionId || !pid || !alive(pid)) return null;
      const status = await this.status(id);
      return status?.address ? { ...record, pid } : null;
    }, limitMs, 200);
  }

  tmux(args) {
    return run('tmux', ['-S', this.socket, ...args], { env: this.env(), limitMs: 10_000 });
  }

  // Starts an interactive session; resolves once it waits for input. By
  // default in manual mode with shell commands and the plugin's own MCP
  // tools allowed; allowedTools null gives the plugin's own hook alone the say.
  async startSession({ name, dir, sessionId, resume = false, mode = 'default', allowedTools = ['Bash', MCP_TOOLS] }) {
    const args = [resume ? '--resume' : '--session-id', sessionId, '--permission-mode', mode,
      ...(allowedTools ? ['--allowedTools', ...allowedTools] : [])];
    const envArgs = Object.entries(this.env()).map(([k, v]) => `${k}=${v}`);
    const started = await this.tmux(['new-session', '-d', '-s', name, '-x', '200', '-y', '50', '-c', dir,
      '--', '/usr/bin/env', '-i', ...envArgs, this.claude, ...args]);
    check(started.status === 0, `tmux could not start ${name}: ${started.stderr}`);
    const session = new Session(this, name, sessionId);
    check(await session.waitForScreen(/❯/, 30_000), `session ${name} never showed its prompt:\n${await session.screen()}`);
    return session;
  }

  // Processes still running from this workspace's executables (listeners
  // the client left behind).
  leftovers() {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const exe = fs.readlinkSync(`/proc/${entry}/exe`);
        if (exe.startsWith(this.root) || exe.startsWith(this.marketplace)) found.push({ pid: Number(entry), exe });
      } catch {
        // gone, or not ours to read
      }
    }
    return found;
  }

  // TCP connections of the client processes to anything but loopback.
  async outsideConnections() {
    const result = await run('ss', ['-Htnp'], { limitMs: 10_000 });
    return result.stdout.split('\n').filter((line) => /claude/.test(line))
      .filter((line) => { const peer = line.trim().split(/\s+/)[4] ?? ''; return !/^(127\.|\[::1\]|\[::ffff:127\.)/.test(peer); });
  }

  async cleanup() {
    await this.tmux(['kill-server']);
    // The client ends its monitors when it ends; anything left is reported
    // by the caller and ended here, by its id.
    const left = await waitUntil(() => this.leftovers().length === 0, 5_000) ? [] : this.leftovers();
    for (const { pid } of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    return left;
  }

  removeFiles() { fs.rmSync(this.root, { recursive: true, force: true }); }
}

export class Session {
  constructor(workspace, name, sessionId) {
    this.workspace = workspace;
    this.name = name;
    this.sessionId = sessionId;
  }

  async screen() {
    const result = await this.workspace.tmux(['capture-pane', '-p', '-t', this.name]);
    return result.stdout;
  }

  async waitForScreen(pattern, limitMs) {
    return waitUntil(async () => pattern.test(await this.screen()), limitMs, 200);
  }

  // Types a line into the session and submits it.
  async submit(text) {
    await this.workspace.tmux(['send-keys', '-t', this.name, '-l', text]);
    // A pause, or the client takes Enter as part of a pasted text.
    await sleep(400);
    await this.workspace.tmux(['send-keys', '-t', this.name, 'Enter']);
  }

  async running() {
    return (await this.workspace.tmux(['has-session', '-t', this.name])).status === 0;
  }

  // /exit, and resolves once the client has ended (its tmux pane with it).
  async exit(limitMs = 20_000) {
    await this.submit('/exit');
    return waitUntil(async () => !(await this.running()), limitMs, 200);
  }

  // Main-turn requests of this session (the client's side requests, such as
  // the title it asks for, carry no tools).
  turns(from = 0) {
    return this.workspace.standin.requests.slice(from)
      .filter((r) => r.session === this.sessionId && (r.body.tools ?? []).length > 0);
  }

  // The first main-turn request of this session, at or after request index
  // `from`, that showed the model the text.
  async shown(text, limitMs, from = 0) {
    return this.workspace.standin.waitFor(
      (r) => r.session === this.sessionId && (r.body.tools ?? []).length > 0
        && (typeof text === 'string' ? r.shown.includes(text) : text.test(r.shown)), limitMs, from);
  }
}
