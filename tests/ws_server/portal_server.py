#!/usr/bin/python3
"""Loopback HTTPS double of a tender portal.

portal_server.py CERT KEY WORKDIR
Listens on 127.0.0.1 (a free port, written to WORKDIR/port once it listens).
Every request is recorded as WORKDIR/requests/N.json (method, path, headers)
and N.body (the raw body) before it is answered. Paths:
  /files/NAME       GET: WORKDIR/files/NAME, or 404 when it does not exist
  /to-file          302 to file:///etc/passwd
  /to-http          302 to plain http: on the same port
  anything else     answered as the first line of WORKDIR/reply says, the
                    rest of the file being the body:
                      status N   status N with the body
                      slow       the body one byte a second
                      endless    200, then bytes without end
"""
import http.server
import json
import os
import ssl
import sys
import time

cert, key, work = sys.argv[1:4]
requests_dir = os.path.join(work, "requests")
os.makedirs(requests_dir, exist_ok=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def record(self, body):
        n = len([f for f in os.listdir(requests_dir) if f.endswith(".json")])
        with open(os.path.join(requests_dir, "%d.body" % n), "wb") as f:
            f.write(body)
        meta = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with open(os.path.join(requests_dir, "%d.tmp" % n), "w") as f:
            json.dump(meta, f)
        os.rename(os.path.join(requests_dir, "%d.tmp" % n), os.path.join(requests_dir, "%d.json" % n))

    def read_body(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        self.record(self.read_body())
        path = self.path
        if path.startswith("/files/"):
            name = os.path.join(work, "files", os.path.basename(path))
            if os.path.exists(name):
                return self.answer(200, open(name, "rb").read())
            return self.answer(404, b"no such document")
        if path == "/to-file":
            return self.answer(302, b"", [("Location", "file:///etc/passwd")])
        if path == "/to-http":
            return self.answer(302, b"", [("Location", "http://127.0.0.1:%d/files/x" % port)])
        with open(os.path.join(work, "reply"), "rb") as f:
            mode, _, reply = f.read().partition(b"\n")
        mode = mode.decode()
        if mode.startswith("status "):
            return self.answer(int(mode.split()[1]), reply)
        if mode in ("slow", "endless"):
            self.send_response(200)
            self.send_header("Connection", "close")  # no length: the body runs until the close
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" if mode == "slow" else b"x" * 65536)
                    self.wfile.flush()
                    if mode == "slow":
                        time.sleep(1)
            except OSError:
                return

    do_GET = handle_any
    do_POST = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(work, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(work, "port.tmp"), os.path.join(work, "port"))
server.serve_forever()
