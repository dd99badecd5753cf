# A plugin service for the tests, standard library only. It serves 127.0.0.1 on the port
# given with --port. Files in the plugin folder (--dir) steer it: "exit_now" makes it exit at
# once, "health" holds the status of GET /, "replies.json" maps a request path to
# [status, body text]. GET /env shows its ZELM_ variables, working folder and arguments;
# any other request is echoed back as {"ok": true, "result": {...}}.
import http.server
import json
import os
import socketserver
import sys

args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
folder = args[args.index("--dir") + 1]


def conf(name):
    path = os.path.join(folder, name)
    if os.path.exists(path):
        with open(path) as f:
            return f.read()
    return None


if conf("exit_now") is not None:
    sys.stderr.write("exiting at once as told\n")
    sys.exit(3)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, text, ctype="application/json"):
        data = text.encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def answer(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        if method == "GET" and self.path == "/":
            return self.reply(int((conf("health") or "200").strip()), "{}")
        if method == "GET" and self.path == "/env":
            env = {k: v for k, v in os.environ.items() if k.startswith("ZELM_") or k.startswith("TOLVANE_")}
            env["cwd"] = os.getcwd()
            env["argv"] = sys.argv[1:]
            env["pid"] = os.getpid()
            return self.reply(200, json.dumps(env))
        replies = json.loads(conf("replies.json") or "{}")
        if self.path in replies:
            status, text = replies[self.path]
            return self.reply(status, text)
        result = {"method": method, "path": self.path, "body": body,
                  "content_type": self.headers.get("Content-Type"),
                  "authorization": self.headers.get("Authorization")}
        self.reply(200, json.dumps({"ok": True, "result": result}))

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def do_PUT(self):
        self.answer("PUT")

    def do_DELETE(self):
        self.answer("DELETE")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", port), Handler).serve_forever()
