// The TypeScript SDK's own client doing what the tool-server benchmarks time our client doing,
// so the two can be set side by side. Prints one JSON line: {"ms": [one figure per round]}.
//
//   calls:    node sdk_bench_client.mjs calls --transport stdio|http --server-args 'JSON array'
//                 | --url URL  --calls N --concurrent C --rounds R
//             connects once, makes one warm-up call, then each round makes N echo calls one after
//             the other (C = 1) or C calls at once.
//   messages: node sdk_bench_client.mjs messages --url URL --count N --rounds R
//             each round times opening the legacy event stream at URL, its endpoint event
//             and the N messages after it.
import { pathToFileURL } from 'node:url';

const nm = process.env.MCP_NODE_MODULES;
const sdk = async (p) => import(pathToFileURL(`${nm}/@modelcontextprotocol/sdk/dist/esm/${p}`).href);

const [mode, ...rest] = process.argv.slice(2);
const opt = {};
for (let i = 0; i < rest.length; i += 2) opt[rest[i].replace(/^--/, '')] = rest[i + 1];
const rounds = Number(opt.rounds ?? 1);
const ms = [];

if (mode === 'calls') {
  const { Client } = await sdk('client/index.js');
  let transport;
  if (opt.transport === 'stdio') {
    const { StdioClientTransport } = await sdk('client/stdio.js');
    const args = JSON.parse(opt['server-args']);
    transport = new StdioClientTransport({ command: args[0], args: args.slice(1), env: { ...process.env } });
  } else {
    const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
    transport = new StreamableHTTPClientTransport(new URL(opt.url));
  }
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const echo = () => client.callTool({ name: 'echo', arguments: { text: 'x' } });
  await echo();
  const calls = Number(opt.calls ?? 1000);
  const concurrent = Number(opt.concurrent ?? 1);
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    if (concurrent === 1) {
      for (let i = 0; i < calls; ++i) await echo();
    } else {
      await Promise.all(Array.from({ length: concurrent }, echo));
    }
    ms.push(performance.now() - t0);
  }
  await client.close();
} else if (mode === 'messages') {
  const { SSEClientTransport } = await sdk('client/sse.js');
  const count = Number(opt.count);
  for (let r = 0; r < rounds; ++r) {
    const transport = new SSEClientTransport(new URL(opt.url));
    let seen = 0;
    const t0 = performance.now();
    const done = new Promise((resolve, reject) => {
      transport.onmessage = () => {
        if (++seen === count) resolve();
      };
      transport.onerror = reject;
    });
    await transport.start();
    await done;
    ms.push(performance.now() - t0);
    await transport.close();
  }
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
console.log(JSON.stringify({ ms }));
process.exit(0);
