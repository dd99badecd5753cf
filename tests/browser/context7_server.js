// A stand-in for the context7 documentation service: a Model Context Protocol server over
// streamable HTTP (one session per connection) with the two tools the web search calls.
// Usage: node context7_server.js <log file>. Prints "PORT <n>" once it listens on 127.0.0.1.
// Every new session and every tool call is appended to the log as one line.
// The query decides the answer:
//   "react hooks"  two libraries (Vue, React), then eight documentation sections
//   "flagged"      an error-flagged result of 500 characters
//   "slow"         never answers "resolve-library-id"
//   "zero"         a library whose code-snippet count is 0
//   anything else  one library named after the query, one section
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const { randomUUID } = require('node:crypto');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } = require('@modelcontextprotocol/sdk/types.js');

const logFile = process.argv[2];
const log = (line) => fs.appendFileSync(logFile, line + '\n');

const text = (t, isError) => ({ content: [{ type: 'text', text: t }], ...(isError ? { isError: true } : {}) });

function libraries(q) {
  if (q === 'react hooks')
    return [
      '- Title: Vue', '- Context7-compatible library ID: /vuejs/core', '- Code Snippets: 900', '',
      '- Title: React', '- Context7-compatible library ID: /facebook/react', '- Code Snippets: 3000',
    ].join('\n');
  if (q === 'zero') return '- Title: Zero\n- Context7-compatible library ID: /zero/zero\n- Code Snippets: 0';
  return `- Title: ${q}\n- Context7-compatible library ID: /lib/${q.replace(/\s+/g, '-')}\n- Code Snippets: 12`;
}

function docs(id) {
  if (id === '/facebook/react') {
    const sections = [];
    for (let i = 1; i <= 8; i++) sections.push(`### Hook ${i}\nSource: https://react.dev/hook/${i}\nUse hook ${i}.`);
    return sections.join('\n--------------------------------\n');
  }
  return '### Intro\nThe library in short.';
}

function makeServer() {
  const server = new Server({ name: 'context7-fake', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'resolve-library-id', inputSchema: { type: 'object' } },
      { name: 'query-docs', inputSchema: { type: 'object' } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const args = req.params.arguments || {};
    log(`call ${req.params.name} ${JSON.stringify(args)}`);
    if (req.params.name === 'resolve-library-id') {
      if (args.query === 'flagged') return text('x'.repeat(500), true);
      if (args.query === 'slow') return new Promise(() => {});
      return text(libraries(args.query));
    }
    return text(docs(args.libraryId));
  });
  return server;
}

const sessions = new Map();

const httpServer = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const raw = Buffer.concat(chunks).toString('utf8');
  const body = raw ? JSON.parse(raw) : undefined;
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
    log(`connect auth=${req.headers['authorization'] || '-'}`);
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await makeServer().connect(transport);
  }
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res, body);
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${httpServer.address().port}\n`);
});
