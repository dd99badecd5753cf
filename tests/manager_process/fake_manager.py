#!/usr/bin/env python3
# A stand-in for `tolvane manager` in the daemon tests: serves /api/health with the role
# "manager" (or FAKE_ROLE) and /api/sessions with FAKE_SESSIONS (a JSON text, "[]" when
# unset; sent verbatim) on --hostname/--port, checks TOLVANE_SERVER_PASSWORD like the
# real server (HTTP Basic, empty user name), and ends after POST /api/shutdown unless
# FAKE_IGNORE_SHUTDOWN is set. Prints what it was started with, for manager.log.
import base64, http.server, json, os, signal, sys, threading

if os.environ.get("FAKE_IGNORE_TERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
host = args[args.index("--hostname") + 1]
password = os.environ.get("TOLVANE_SERVER_PASSWORD", "")
print("fake manager args=%s surface=%s password=%s sid=%d pid=%d" % (
    json.dumps(args), os.environ.get("TOLVANE_SURFACE", ""), "yes" if password else "no",
    os.getsid(0), os.getpid()), flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def allowed(self):
        if not password:
            return True
        want = "Basic " + base64.b64encode((":" + password).encode()).decode()
        return self.headers.get("Authorization") == want

    def answer(self, code, body):
        data = (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not self.allowed():
            return self.answer(401, {"error": "Unauthorized"})
        if self.path == "/api/sessions":
            return self.answer(200, os.environ.get("FAKE_SESSIONS", "[]"))
        self.answer(200, {"status": "ok", "role": os.environ.get("FAKE_ROLE", "manager")})

    def do_POST(self):
        if not self.allowed():
            return self.answer(401, {"error": "Unauthorized"})
        self.answer(200, {"ok": True, "role": "manager"})
        if not os.environ.get("FAKE_IGNORE_SHUTDOWN"):
            threading.Timer(0.1, lambda: os._exit(0)).start()


http.server.ThreadingHTTPServer.allow_reuse_address = True
http.server.ThreadingHTTPServer((host, port), Handler).serve_forever()
