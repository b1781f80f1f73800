#!/usr/bin/python3
"""Loopback HTTPS double of the CA's enrollment endpoint.

enroll_server.py CERT KEY CLIENT_CA PKI_DIR WORKDIR
Listens on 127.0.0.1 (a free port, written to WORKDIR/port once it listens)
and demands a client certificate that verifies under CLIENT_CA. Every request
is recorded in WORKDIR/request.json (method, path, content type, the client
certificate's CN, the body) before it is answered. The first line of
WORKDIR/reply says how to answer, the rest of the file is the body where one
is sent:
  issue      PKI_DIR's sub-CA issues the request with `openssl x509 -req`:
             200, {"certificate": base64 of the DER, "certificate_chain": [...]}
  issue-pem  as issue, but 201 and base64 of the certificate's PEM text
  other-key  200 with PKI_DIR's user certificate (a certificate for another key)
  status N   status N with the body
  hang       no answer until the client leaves
"""
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys

cert, key, client_ca, pki, work = sys.argv[1:6]


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def issue(csr_pem):
    csr = os.path.join(work, "csr.pem")
    with open(csr, "w") as f:
        f.write(csr_pem)
    return subprocess.run(
        ["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(pki, "subca.pem"),
         "-CAkey", os.path.join(pki, "subca.key"), "-set_serial", "0x" + os.urandom(8).hex(),
         "-days", "30", "-sha256", "-outform", "DER"],
        check=True, capture_output=True).stdout


def b64(data):
    return base64.b64encode(data).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue" at once

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        subject = dict(pair[0] for pair in self.connection.getpeercert()["subject"])
        write_atomically(os.path.join(work, "request.json"), json.dumps({
            "method": self.command, "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "client_cn": subject.get("commonName"), "body": body}))
        with open(os.path.join(work, "reply")) as f:
            mode, _, reply = f.read().partition("\n")
        status = 200
        if mode in ("issue", "issue-pem"):
            der = issue(json.loads(body)["certificate_request"])
            chain = [b64(open(os.path.join(pki, n + ".der"), "rb").read()) for n in ("subca", "inter")]
            if mode == "issue-pem":
                status, der = 201, ssl.DER_cert_to_PEM_cert(der).encode()
            reply = json.dumps({"certificate": b64(der), "certificate_chain": chain})
        elif mode == "other-key":
            reply = json.dumps({"certificate": b64(open(os.path.join(pki, "user.der"), "rb").read())})
        elif mode.startswith("status "):
            status = int(mode.split()[1])
        elif mode == "hang":
            self.rfile.read(1)  # returns once the client has given up
            return
        data = reply.encode()
        # "cut" and "stall" promise more body than they send, then close or
        # hold the connection until the client gives up.
        promised = len(data) + (100 if mode in ("cut", "stall") else 0)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(promised))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if mode == "stall":
            self.rfile.read(1)
        self.close_connection = True

    def log_message(self, fmt, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.verify_mode = ssl.CERT_REQUIRED
context.load_verify_locations(client_ca)
server.socket = context.wrap_socket(server.socket, server_side=True)
write_atomically(os.path.join(work, "port"), str(server.server_address[1]))
server.serve_forever()
