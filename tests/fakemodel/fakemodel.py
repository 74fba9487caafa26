"""A local model server that speaks the OpenAI-compatible API as each test
scripts it, for the end-to-end tests. Listens on 127.0.0.1 on a free port
and prints the port on its first line of output.

Admin routes (JSON bodies):
  POST /_admin/script   {"path": "/v1/chat/completions", "replies": [reply, ...]}
                        queues replies for POSTs to that path, served in order
  POST /_admin/reset    forgets every queued reply and request
  GET  /_admin/requests every request received so far, oldest first
  POST /_admin/shutdown

A reply is {"status": 200, "content_type": ..., "body": text} or with
"body_b64" for bytes, or {"events": [payload, ...], "done": true} for a
server-sent event stream of "data:" lines (each payload a JSON value or a
ready text), ending with "data: [DONE]" unless "done" is false.
With nothing queued the answer is 500 "nothing scripted".
"""

import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
QUEUES = {}
REQUESTS = []


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body, by the standard library's
    e-mail parser (independent of the client under test)."""
    from email.parser import BytesParser
    from email.policy import HTTP
    msg = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in msg.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type() if part.get("content-type") else None,
            "content_b64": base64.b64encode(data).decode(),
        })
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_admin/requests":
            with LOCK:
                self._send(200, json.dumps(REQUESTS))
            return
        self._send(404, "not found", "text/plain")

    def do_POST(self):
        body = self._body()
        if self.path.startswith("/_admin/"):
            return self._admin(body)
        record = {"method": "POST", "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            record["parts"] = parse_multipart(ctype, body)
        else:
            record["body"] = body.decode("utf-8", "replace")
        with LOCK:
            REQUESTS.append(record)
            queue = QUEUES.get(self.path) or []
            reply = queue.pop(0) if queue else None
        if reply is None:
            return self._send(500, "nothing scripted for " + self.path, "text/plain")
        if "events" in reply:
            return self._events(reply)
        data = base64.b64decode(reply["body_b64"]) if "body_b64" in reply else reply.get("body", "").encode()
        self._send(reply.get("status", 200), data, reply.get("content_type", "application/json"))

    def _events(self, reply):
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for p in reply["events"]:
            text = p if isinstance(p, str) else json.dumps(p)
            self.wfile.write(("data: " + text + "\n\n").encode())
            self.wfile.flush()
        if reply.get("done", True):
            self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def _admin(self, body):
        req = json.loads(body or b"{}")
        if self.path == "/_admin/script":
            with LOCK:
                QUEUES.setdefault(req["path"], []).extend(req["replies"])
            return self._send(200, "{}")
        if self.path == "/_admin/reset":
            with LOCK:
                QUEUES.clear()
                REQUESTS.clear()
            return self._send(200, "{}")
        if self.path == "/_admin/shutdown":
            self._send(200, "{}")
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        self._send(404, "not found", "text/plain")


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
