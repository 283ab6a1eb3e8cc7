// A stand-in for the assistant's model service, on 127.0.0.1 only. It answers
// every turn with "ok" (or with what a test queued: a delay, a tool call) and
// records what each request showed the model.
import http from 'node:http';

export class ModelStandin {
  constructor() {
    this.requests = [];   // {at, body} of every POST /v1/messages, in order
    this.plans = [];      // queued answers, taken one per main-turn request
    this.waiters = [];
  }

  async start() {
    this.server = http.createServer((req, res) => this.#handle(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  async stop() {
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  // Queues the answer of a coming turn: {delayMs, text, toolCommand}.
  plan(answer) { this.plans.push(answer); }

  #handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (req.method !== 'POST') return this.#json(res, {});
      if (url.pathname.endsWith('/count_tokens')) return this.#json(res, { input_tokens: 1 });
      if (!url.pathname.endsWith('/v1/messages')) return this.#json(res, {});
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* recorded as {} */ }
      const entry = { at: Date.now(), body };
      this.requests.push(entry);
      for (const w of this.waiters.splice(0)) w();
      const plan = this.plans.shift() ?? {};
      setTimeout(() => this.#answer(res, body, plan), plan.delayMs ?? 0);
    });
  }

  #json(res, value) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  }

  #answer(res, body, plan) {
    const events = [];
    const send = (type, data) => events.push(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    send('message_start', { message: { id: `msg_${this.requests.length}`, type: 'message', role: 'assistant',
      model: body.model ?? 'standin', content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 1, output_tokens: 1 } } });
    let stop = 'end_turn';
    if (plan.toolCommand) {
      send('content_block_start', { index: 0, content_block: { type: 'tool_use', id: `toolu_${this.requests.length}`,
        name: 'Bash', input: {} } });
      send('content_block_delta', { index: 0, delta: { type: 'input_json_delta',
        partial_json: JSON.stringify({ command: plan.toolCommand, description: 'run it' }) } });
      send('content_block_stop', { index: 0 });
      stop = 'tool_use';
    } else {
      send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: plan.text ?? 'ok' } });
      send('content_block_stop', { index: 0 });
    }
    send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 1 } });
    send('message_stop', {});
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.end(events.join(''));
  }
}
