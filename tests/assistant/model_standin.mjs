// A stand-in for the assistant's model service, on 127.0.0.1 only. The real
// client talks to it as to the real service (ANTHROPIC_BASE_URL). It answers
// every turn with "ok", or with what a test planned for that session's next
// turn (a delay, other text, a shell command for the client to run, or a
// call of another tool, such as one of a plugin's MCP server), and records
// what each request showed the model.
import http from 'node:http';

// Every text block of a message's content, tool results included.
function textsOf(content) {
  if (typeof content === 'string') return [content];
  const texts = [];
  for (const block of content ?? []) {
    if (block.type === 'text') texts.push(block.text);
    if (block.type === 'tool_result') texts.push(...textsOf(block.content));
  }
  return texts;
}

// Auto mode's safety check: a request without tools that asks for the
// verdict in <block> tags.
export function isSafetyCheck(request) {
  return (request.body.tools ?? []).length === 0 && JSON.stringify(request.body).includes('<block>');
}

// The client names its session in the request's metadata.
function sessionOf(body) {
  try {
    return JSON.parse(body.metadata?.user_id ?? '{}').session_id ?? '';
  } catch {
    return '';
  }
}

export class ModelStandin {
  constructor() {
    // {at, done, session, body, shown}: shown is the text of every message
    // after the model's last answer (what this turn showed it), system
    // messages included; done is when the answer was complete.
    this.requests = [];
    this.plans = new Map();  // session id -> answers for its coming turns
    this.waiters = new Set();
  }

  async start() {
    this.server = http.createServer((req, res) => this.#handle(req, res));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  // Plans the answer to the session's next turn: {delayMs, text, command,
  // tool: {name, input}}; input may be a function of what the turn showed
  // the model (an id it was shown, say), called when the turn comes.
  plan(session, answer) {
    if (!this.plans.has(session)) this.plans.set(session, []);
    this.plans.get(session).push(answer);
  }

  // The first request at or after index `from` that satisfies test, waiting
  // at most limitMs; null when none came.
  async waitFor(test, limitMs, from = 0) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const found = this.requests.slice(from).find(test);
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => {
        const waiter = () => { clearTimeout(timer); this.waiters.delete(waiter); resolve(); };
        const timer = setTimeout(waiter, left);
        this.waiters.add(waiter);
      });
    }
  }

  #handle(req, res) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      if (req.method !== 'POST') return this.#json(res, {});
      if (path.endsWith('/count_tokens')) return this.#json(res, { input_tokens: 1 });
      if (!path.endsWith('/v1/messages')) return this.#json(res, {});
      let body = {};
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        // recorded as an empty request
      }
      const messages = body.messages ?? [];
      let last = messages.length - 1;
      while (last >= 0 && messages[last].role !== 'assistant') last--;
      const shown = messages.slice(last + 1).flatMap((m) => textsOf(m.content)).join('\n');
      const session = sessionOf(body);
      const entry = { at: Date.now(), done: null, session, body, shown };
      this.requests.push(entry);
      // Plans are for the session's turns; side requests (a title, say)
      // carry no tools and get the plain answer.
      const plan = (body.tools ?? []).length > 0 ? this.plans.get(session)?.shift() ?? {} : {};
      setTimeout(() => {
        this.#answer(res, body, plan, shown);
        entry.done = Date.now();
        for (const waiter of [...this.waiters]) waiter();
      }, plan.delayMs ?? 0);
      for (const waiter of [...this.waiters]) waiter();
    });
  }

  #json(res, value) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  }

  #answer(res, body, plan, shown) {
    const n = this.requests.length;
    const events = [];
    const send = (type, data) => events.push(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    send('message_start', {
      message: { id: `msg_standin_${n}`, type: 'message', role: 'assistant', model: body.model ?? 'standin',
        content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } },
    });
    let stopReason = 'end_turn';
    const tool = plan.command ? { name: 'Bash', input: { command: plan.command, description: 'Run a command' } } : plan.tool;
    if (tool) {
      send('content_block_start', { index: 0,
        content_block: { type: 'tool_use', id: `toolu_standin_${n}`, name: tool.name, input: {} } });
      send('content_block_delta', { index: 0, delta: { type: 'input_json_delta',
        partial_json: JSON.stringify(typeof tool.input === 'function' ? tool.input(shown) : tool.input) } });
      stopReason = 'tool_use';
    } else {
      send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: plan.text ?? 'ok' } });
    }
    send('content_block_stop', { index: 0 });
    send('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 1 } });
    send('message_stop', {});
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.end(events.join(''));
  }
}
