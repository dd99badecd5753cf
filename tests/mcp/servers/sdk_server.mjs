// A tool server written with the official TypeScript SDK, for the client tests and the
// benchmarks. The SDK is loaded from the node_modules folder named by $MCP_NODE_MODULES (the
// lock-file install in the build tree).
//
//   node sdk_server.mjs [--transport stdio|http|sse] [--port N] [--pages N] [--tools-only]
//                       [--failing-resources] [--refuse v1,v2] [--log FILE]
//
// stdio: one connection on the standard streams. http: streamable HTTP on /mcp, one SDK
// transport per session; --refuse answers an initialize asking for one of the listed protocol
// versions with 400, as a server that does not know them. sse: the legacy transport, the event
// stream on /sse and its POST endpoint /messages. The port is printed on standard error once
// the server listens ("listening on N").
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const nm = process.env.MCP_NODE_MODULES;
if (!nm) {
  console.error('MCP_NODE_MODULES is not set');
  process.exit(2);
}
const sdk = async (p) => import(pathToFileURL(`${nm}/@modelcontextprotocol/sdk/dist/esm/${p}`).href);
const { Server } = await sdk('server/index.js');
const types = await sdk('types.js');

const opts = { transport: 'stdio', port: 0, pages: 1, toolsOnly: false, failingResources: false, refuse: [], log: null };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
  const a = argv[i];
  if (a === '--transport') opts.transport = argv[++i];
  else if (a === '--port') opts.port = Number(argv[++i]);
  else if (a === '--pages') opts.pages = Number(argv[++i]);
  else if (a === '--tools-only') opts.toolsOnly = true;
  else if (a === '--failing-resources') opts.failingResources = true;
  else if (a === '--refuse') opts.refuse = argv[++i].split(',');
  else if (a === '--log') opts.log = argv[++i];
  else {
    console.error(`unknown option ${a}`);
    process.exit(2);
  }
}

const TOOLS = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'flagged', description: 'A result flagged as an error', inputSchema: { type: 'object' } },
  { name: 'mixed', inputSchema: { type: 'object' } },
  { name: 'notify', description: 'Sends the given notifications', inputSchema: { type: 'object' } },
  { name: 'ask', description: 'Sends a request to the client', inputSchema: { type: 'object' } },
  { name: 'read-file', description: 'A name with a hyphen', inputSchema: { type: 'object' } },
];

const fail = (code, message, data) => Object.assign(new Error(message), { code, data });

function toolResult(name, args, extra) {
  switch (name) {
    case 'echo':
      return { content: [{ type: 'text', text: `echo: ${args?.text ?? ''}` }] };
    case 'read-file':
      return { content: [{ type: 'text', text: 'read-file ran' }] };
    case 'flagged':
      return { content: [{ type: 'text', text: 'it went wrong' }], isError: true };
    case 'mixed':
      return {
        content: [
          { type: 'text', text: 'hello' },
          { type: 'image', data: 'A'.repeat(40), mimeType: 'image/png' },
          { type: 'audio', data: 'UklGRg==', mimeType: 'audio/wav' },
          { type: 'resource', resource: { uri: 'file:///a.txt', text: 'alpha', mimeType: 'text/plain' } },
          { type: 'resource', resource: { uri: 'file:///b.bin', blob: 'AAEC', mimeType: 'application/octet-stream' } },
          { type: 'resource_link', uri: 'file:///c', name: 'c', mimeType: 'text/x-c' },
        ],
      };
    case 'notify':
      return (async () => {
        for (const n of args?.notices ?? []) await extra.sendNotification(n);
        return { content: [{ type: 'text', text: 'sent' }] };
      })();
    case 'ask':
      return (async () => {
        let answer;
        try {
          answer = { result: await extra.sendRequest({ method: args.method, params: args.params }, types.ResultSchema) };
        } catch (e) {
          const prefix = `MCP error ${e.code}: `;
          const message = e.message.startsWith(prefix) ? e.message.slice(prefix.length) : e.message;
          answer = { error: { code: e.code, message } };
        }
        return { content: [{ type: 'text', text: JSON.stringify(answer) }] };
      })();
    default:
      throw fail(-32602, `Unknown tool: ${name}`);
  }
}

function makeServer() {
  const capabilities = opts.toolsOnly
    ? { tools: {} }
    : { tools: { listChanged: true }, resources: { subscribe: true }, prompts: {}, logging: {} };
  const server = new Server({ name: 'sdk-test', version: '1.0.0' }, { capabilities, instructions: 'be nice' });
  // Tools come in `opts.pages` pages, the cursor being the next page's number.
  server.setRequestHandler(types.ListToolsRequestSchema, async (req) => {
    const page = Number(req.params?.cursor ?? 0);
    const per = Math.ceil(TOOLS.length / opts.pages);
    const out = { tools: TOOLS.slice(page * per, (page + 1) * per) };
    if (page + 1 < opts.pages) out.nextCursor = String(page + 1);
    return out;
  });
  server.setRequestHandler(types.CallToolRequestSchema, async (req, extra) =>
    toolResult(req.params.name, req.params.arguments, extra));
  if (!opts.toolsOnly) {
    server.setRequestHandler(types.ListResourcesRequestSchema, async () => {
      if (opts.failingResources) throw fail(-32603, 'resources are broken', { why: 'test' });
      return { resources: [{ uri: 'file:///a.txt', name: 'a', annotations: { priority: 0.5 } }] };
    });
    server.setRequestHandler(types.ListPromptsRequestSchema, async () => ({
      prompts: [{ name: 'greet', arguments: [{ name: 'who', required: true }, { name: 'tone' }] }],
    }));
  }
  return server;
}

// Records the method (or "response") of every message the server receives.
function logged(transport) {
  if (!opts.log) return;
  const inner = transport.onmessage;
  transport.onmessage = (message, extra) => {
    appendFileSync(opts.log, JSON.stringify(message) + '\n');
    inner?.(message, extra);
  };
}

async function attach(transport) {
  const server = makeServer();
  await server.connect(transport);
  logged(transport);
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

function listen(handler) {
  const http = createServer((req, res) => {
    handler(req, res).catch((e) => {
      console.error(e);
      if (!res.headersSent) refuse(res, 500, String(e));
    });
  });
  http.listen(opts.port, '127.0.0.1', () => console.error(`listening on ${http.address().port}`));
}

if (opts.transport === 'stdio') {
  const { StdioServerTransport } = await sdk('server/stdio.js');
  await attach(new StdioServerTransport());
} else if (opts.transport === 'http') {
  const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
  const sessions = new Map();
  listen(async (req, res) => {
    if (!req.url.startsWith('/mcp')) return refuse(res, 404, 'Not Found');
    const id = req.headers['mcp-session-id'];
    if (req.method !== 'POST') {
      const t = sessions.get(id);
      if (!t) return refuse(res, 400, 'Bad Request: No valid session ID provided');
      return t.handleRequest(req, res);
    }
    const body = JSON.parse(await readBody(req));
    if (id && sessions.has(id)) return sessions.get(id).handleRequest(req, res, body);
    if (!types.isInitializeRequest(body)) return refuse(res, 400, 'Bad Request: No valid session ID provided');
    const asked = body.params.protocolVersion;
    if (opts.refuse.includes(asked)) return refuse(res, 400, `Bad Request: Unsupported protocol version ${asked}`);
    const t = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, t),
    });
    t.onclose = () => sessions.delete(t.sessionId);
    await attach(t);
    await t.handleRequest(req, res, body);
  });
} else if (opts.transport === 'sse') {
  const { SSEServerTransport } = await sdk('server/sse.js');
  const sessions = new Map();
  listen(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (req.method === 'GET' && url.pathname === '/sse') {
      const t = new SSEServerTransport('/messages', res);
      sessions.set(t.sessionId, t);
      res.on('close', () => sessions.delete(t.sessionId));
      await attach(t);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/messages') {
      const t = sessions.get(url.searchParams.get('sessionId'));
      if (!t) return refuse(res, 404, 'Session not found');
      return t.handlePostMessage(req, res);
    }
    refuse(res, 404, 'Not Found');
  });
} else {
  console.error(`unknown transport ${opts.transport}`);
  process.exit(2);
}
