"""A small HTTPS server for the updater's tests.

Usage: https_server.py CERT KEY ROOT
Serves files under ROOT on 127.0.0.1 (a free port, printed as the first line
of standard output) and ends when standard input closes. Special paths:
  /status/<code>        answers with that status
  /redirect-http/<p>    redirects to plain HTTP
  /redirect/<p>         redirects to /<p> over HTTPS
  /truncated/<p>        promises the whole file, sends half, closes
  /zeros                zeros without a length, until the client hangs up
  /zeros/<n>            promises n bytes and sends n zeros
"""
import http.server
import os
import ssl
import sys
import threading

cert, key, root = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, code, body, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def send_zeros(self, length):
        self.send_response(200)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = bytes(1 << 20)
        left = length
        try:
            while left is None or left > 0:
                n = len(chunk) if left is None else min(left, len(chunk))
                self.wfile.write(chunk[:n])
                if left is not None:
                    left -= n
        except (OSError, ValueError):
            pass  # the client hung up, as it should when it has had enough

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        port = self.server.server_address[1]
        if path.startswith("/status/"):
            return self.send_body(int(path[len("/status/"):]), b"status")
        if path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, path[len("/redirect-http/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "https://127.0.0.1:%d/%s" % (port, path[len("/redirect/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/zeros" or path.startswith("/zeros/"):
            return self.send_zeros(int(path[len("/zeros/"):]) if path != "/zeros" else None)
        truncated = path.startswith("/truncated/")
        if truncated:
            path = path[len("/truncated"):]
        file = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if not file.startswith(os.path.abspath(root)) or not os.path.isfile(file):
            return self.send_body(404, b"not found")
        with open(file, "rb") as f:
            data = f.read()
        if truncated:
            self.send_body(200, data[: len(data) // 2], length=len(data))
            self.close_connection = True
            return
        self.send_body(200, data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
