// A node plugin service for the tests: GET / answers 200, POST /tools/{name} echoes the
// name and the arguments, GET /env shows its ZELM_ variables.
const http = require("http");
const args = process.argv.slice(2);
const port = Number(args[args.indexOf("--port") + 1]);
http
  .createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      if (req.url === "/") return res.end("{}");
      if (req.url === "/env") {
        const env = {};
        for (const k of Object.keys(process.env)) if (k.startsWith("ZELM_")) env[k] = process.env[k];
        return res.end(JSON.stringify(env));
      }
      res.end(JSON.stringify({ ok: true, result: "node " + req.url + " " + body }));
    });
  })
  .listen(port, "127.0.0.1");
