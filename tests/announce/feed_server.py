#!/usr/bin/python3
"""Loopback HTTPS double of the announcement feed.

feed_server.py CERT KEY ROOT
Listens on 127.0.0.1 (a free port, printed as the first line of standard
output). GET /feed follows ROOT/behaviour, read at every request:
  serve      (or no file) answers 200 with the bytes of ROOT/feed.json
  status N   answers status N with a short body
  stall      reads the request and never answers
"""
import http.server
import os
import ssl
import sys
import threading

cert, key, root = sys.argv[1:4]


def behaviour():
    try:
        with open(os.path.join(root, "behaviour")) as f:
            return f.read().split()
    except FileNotFoundError:
        return ["serve"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        what = behaviour()
        if what[0] == "stall":
            threading.Event().wait()
        elif what[0] == "status":
            status = int(what[1])
            self.reply(status, b"" if status in (204, 304) else b'{"id":"x","title":"not for you"}')
        else:
            with open(os.path.join(root, "feed.json"), "rb") as f:
                self.reply(200, f.read())

    def log_message(self, fmt, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
