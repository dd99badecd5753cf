# Serves a 12 MB page in 1 MB chunks on 127.0.0.1 at the port given as the first argument,
# from its own process so that the fetching test measures only its own memory.
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        mb = b"z" * (1 << 20)
        try:
            for i in range(12):
                self.wfile.write(b"%x\r\n" % len(mb) + mb + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client stopped reading at its limit
s = socketserver.TCPServer(("127.0.0.1", int(sys.argv[1])), H)
s.serve_forever()
