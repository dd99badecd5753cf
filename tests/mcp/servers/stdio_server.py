#!/usr/bin/env python3
"""A small tool server speaking JSON-RPC over stdin/stdout, one message per line.

Flags shape its behaviour for the tests:
  --log FILE          append every line received to FILE
  --pages N           serve the tools over N pages (nextCursor "p1", "p2", ...)
  --repeat-cursor     every tools/list page points to the cursor "again"
  --tools-only        declare only the tools capability (default: tools, resources, prompts)
  --failing-resources resources/list answers with an error
  --init-error        initialize answers with an error
  --stderr TEXT       write TEXT to standard error first
  --one-tool          list only the echo tool
  --silent            read every line and never answer
The tools "ask" (a request to the client), "notify" (notifications, then an answer) and
"exit" (the process ends without answering: with its argument "code", or killed by the
signal "signal") are served without being listed.
"""
import json
import os
import sys
import time

args = sys.argv[1:]


def flag(name):
    return name in args


def value(name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


log_path = value("--log")
pages = int(value("--pages", "1"))
if value("--stderr"):
    sys.stderr.write(value("--stderr") + "\n")
    sys.stderr.flush()

TOOLS = [
    {"name": "echo", "description": "Echoes its text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "read-file", "description": "Reads a file", "inputSchema": {"type": "object"}},
    {"name": "list", "inputSchema": {"type": "object"}},
    {"name": "flagged", "description": "Always flags its result", "inputSchema": {"type": "object"}},
    {"name": "mixed", "description": "Every kind of content", "inputSchema": {"type": "object"}},
    {"name": "slow", "description": "Answers after a pause", "inputSchema": {"type": "object"}},
    {"name": "env", "description": "An environment variable", "inputSchema": {"type": "object"}},
    {"name": "args", "description": "The command line", "inputSchema": {"type": "object"}},
    {"name": "ask", "description": "Asks the client something first", "inputSchema": {"type": "object"}},
    {"name": "huge", "description": "Answers with an oversized line", "inputSchema": {"type": "object"}},
]
if flag("--one-tool"):
    TOOLS = TOOLS[:1]


def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()


def text(t, is_error=None):
    r = {"content": [{"type": "text", "text": t}]}
    if is_error is not None:
        r["isError"] = is_error
    return r


def call_tool(params):
    name = params.get("name")
    a = params.get("arguments")
    if name == "echo":
        return text("echo: " + str((a or {}).get("text", "")))
    if name == "read-file":
        return text("read " + json.dumps(a))
    if name == "read_file":
        return text("no tool read_file", True)
    if name == "flagged":
        return text("it went wrong", True)
    if name == "mixed":
        return {"content": [
            {"type": "text", "text": "hello"},
            {"type": "image", "data": "A" * 40, "mimeType": "image/png"},
            {"type": "audio", "data": "UklGRg==", "mimeType": "audio/wav"},
            {"type": "resource", "resource": {"uri": "file:///a.txt", "mimeType": "text/plain", "text": "alpha"}},
            {"type": "resource", "resource": {"uri": "file:///b.bin", "blob": "AAEC"}},
            {"type": "resource_link", "uri": "file:///c", "name": "c", "mimeType": "text/x-c"},
        ]}
    if name == "slow":
        time.sleep(float((a or {}).get("seconds", 0.3)))
        return text("slow done")
    if name == "env":
        return text(os.environ.get((a or {}).get("name", ""), "<unset>"))
    if name == "args":
        return text(json.dumps(sys.argv[1:]))
    if name == "arguments":
        return text("has arguments" if "arguments" in params else "no arguments")
    return None


pending_ask = None
for line in sys.stdin:
    if log_path:
        with open(log_path, "a") as f:
            f.write(line)
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    mid = msg.get("id")
    method = msg.get("method")
    if method is None:
        # An answer to our own request.
        if pending_ask is not None and mid == "s1":
            reply = {k: msg[k] for k in ("result", "error") if k in msg}
            send({"jsonrpc": "2.0", "id": pending_ask, "result": text(json.dumps(reply, sort_keys=True))})
            pending_ask = None
        continue
    if mid is None or flag("--silent"):
        continue
    if method == "initialize":
        if flag("--init-error"):
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "not today"}})
            continue
        caps = {"tools": {}} if flag("--tools-only") else {"tools": {"listChanged": True}, "resources": {"subscribe": True}, "prompts": {}, "logging": {}}
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": caps,
                                                      "serverInfo": {"name": "py-test", "version": "0.1"}, "instructions": "be nice"}})
    elif method == "tools/list":
        if flag("--repeat-cursor"):
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [], "nextCursor": "again"}})
            continue
        cursor = (msg.get("params") or {}).get("cursor")
        page = 0 if cursor is None else int(cursor[1:])
        per = (len(TOOLS) + pages - 1) // pages
        chunk = TOOLS[page * per:(page + 1) * per]
        result = {"tools": chunk}
        if page + 1 < pages:
            result["nextCursor"] = "p%d" % (page + 1)
        send({"jsonrpc": "2.0", "id": mid, "result": result})
    elif method == "resources/list":
        if flag("--failing-resources"):
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "resources are broken", "data": {"why": "test"}}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"resources": [{"uri": "file:///a.txt", "name": "a", "annotations": {"priority": 0.5}}]}})
    elif method == "prompts/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"prompts": [{"name": "greet", "arguments": [{"name": "who", "required": True}, {"name": "how"}]}]}})
    elif method == "tools/call":
        p = msg.get("params") or {}
        if p.get("name") == "ask":
            pending_ask = mid
            a = p.get("arguments") or {}
            send({"jsonrpc": "2.0", "id": "s1", "method": a.get("method", "roots/list"), "params": a.get("params", {})})
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
            continue
        if p.get("name") == "notify":
            for n in (p.get("arguments") or {}).get("notices", []):
                send(dict({"jsonrpc": "2.0"}, **n))
            send({"jsonrpc": "2.0", "id": mid, "result": text("sent")})
            continue
        if p.get("name") == "exit":
            a = p.get("arguments") or {}
            sys.stdout.flush()
            if "signal" in a:
                os.kill(os.getpid(), int(a["signal"]))
            os._exit(int(a.get("code", 3)))
        if p.get("name") == "huge":
            sys.stdout.write("x" * (65 * 1024 * 1024))
            sys.stdout.flush()
            continue
        r = call_tool(p)
        if r is None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool: " + str(p.get("name"))}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": r})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
