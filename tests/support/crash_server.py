"""A local crash-report receiving server for tests.

Usage: crash_server.py DIR [--silent | --status CODE]

Makes a self-signed certificate for 127.0.0.1 (DIR/cert.pem, which a client
trusts as its CA file, and DIR/key.pem), listens with HTTPS on a free port
of 127.0.0.1, and then writes that port to DIR/port (atomically: a reader
never sees a partial file). A client reaches it with the DSN
  https://0123456789abcdef0123456789abcdef@127.0.0.1:PORT/42

Each envelope POSTed to /api/<digits>/envelope/ with an X-Sentry-Auth header
naming a sentry_key is stored as DIR/envelope-NNNN (NNNN counts from 0001 in
order of arrival, each file complete when it appears) and answered 200.
Anything else is answered 400 and stored nowhere.

--silent: accepts connections and reads requests but never answers (for
clients that must give up on a server that hangs).
--status CODE: answers every well-formed envelope with that HTTP status;
it is stored only when CODE is 2xx.

Ends when standard input closes, or on SIGTERM.
"""
import http.server
import os
import re
import signal
import ssl
import subprocess
import sys
import threading

out_dir = sys.argv[1]
silent = "--silent" in sys.argv[2:]
status = int(sys.argv[sys.argv.index("--status") + 1]) if "--status" in sys.argv[2:] else 200
os.makedirs(out_dir, exist_ok=True)
cert = os.path.join(out_dir, "cert.pem")
key = os.path.join(out_dir, "key.pem")
subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
     "-keyout", key, "-out", cert],
    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

lock = threading.Lock()
count = 0
stop = threading.Event()
PATH = re.compile(r"^/api/[0-9]+/envelope/$")
AUTH = re.compile(r"^Sentry .*sentry_key=[0-9a-f]{32}")


def store(body):
    global count
    with lock:
        count += 1
        name = os.path.join(out_dir, "envelope-%04d" % count)
    with open(name + ".tmp", "wb") as f:
        f.write(body)
    os.rename(name + ".tmp", name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if silent:
            stop.wait()
            return
        if not PATH.match(self.path) or not AUTH.match(self.headers.get("X-Sentry-Auth", "")):
            return self.answer(400, b'{"detail":"bad request"}')
        if 200 <= status < 300:
            store(body)
        self.answer(status, b'{"id":"ok"}')


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

port_file = os.path.join(out_dir, "port")
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)

signal.signal(signal.SIGTERM, lambda *_: stop.set())
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
stop.wait()
server.shutdown()
