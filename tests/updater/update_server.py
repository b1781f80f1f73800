#!/usr/bin/python3
"""Loopback HTTPS double of the update server.

update_server.py CERT KEY ROOT DIR
Serves the files under ROOT on 127.0.0.1 (a free port, written to DIR/port);
"/none" answers 204 (no update), "/status/<n>" answers status n,
"/huge" announces and streams 1 GiB, "/endless" streams without a length
until the client leaves, "/redirect[/<name>]?<url>" redirects to <url>.
"""
import http.server
import os
import ssl
import sys

cert, key, root, folder = sys.argv[1:5]
portfile = os.path.join(folder, "port")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        if self.path == "/none":
            self.send_response(204)
            self.end_headers()
            return
        if self.path.startswith("/status/"):
            self.send_response(int(self.path.split("/")[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path in ("/huge", "/endless"):
            self.send_response(200)
            if self.path == "/huge":
                self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                for _ in range((1 << 30) // len(chunk)):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if self.path.startswith("/redirect") and "?" in self.path:
            self.send_response(302)
            self.send_header("Location", self.path.split("?", 1)[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = portfile + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, portfile)
server.serve_forever()
