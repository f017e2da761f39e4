#!/usr/bin/env python3
"""A small static server: the development front end on 127.0.0.1:5173, and
the test origins of the shell's end-to-end tests (plain HTTP and HTTPS, with a
content-security policy under a path prefix).

It prints one JSON line with the ports it listens on, then serves until it is
ended or, with --exit-on-eof, until its standard input closes (so a test that
dies takes its server with it)."""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

CSP = "default-src 'self'"


def make_handler(root, csp_prefix):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, *args):
            pass

        def _with_csp(self):
            return csp_prefix and urllib.parse.urlsplit(self.path).path.startswith(csp_prefix)

        def translate_path(self, path):
            parts = urllib.parse.urlsplit(path)
            local = parts.path
            if self._with_csp():
                local = "/" + local[len(csp_prefix):]
            mapped = super().translate_path(local)
            # Application routes ("/prompts/upcoming") are pages of their own.
            if not os.path.exists(mapped) and os.path.exists(mapped + ".html"):
                mapped += ".html"
            return mapped

        def end_headers(self):
            if self._with_csp():
                self.send_header("Content-Security-Policy", CSP)
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

    return Handler


def listen(address, handler, context=None):
    host, _, port = address.rpartition(":")
    server = http.server.ThreadingHTTPServer((host, int(port)), handler)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--http", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--https", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--cert", help="PEM certificate for --https")
    parser.add_argument("--key", help="PEM private key for --https")
    parser.add_argument("--csp-prefix", default="", help="paths under this prefix carry a strict CSP")
    parser.add_argument("--exit-on-eof", action="store_true")
    args = parser.parse_args()
    if not args.http and not args.https:
        args.http = ["127.0.0.1:5173"]

    handler = make_handler(os.path.abspath(args.root), args.csp_prefix)
    ports = {"http": [listen(a, handler) for a in args.http], "https": []}
    if args.https:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        ports["https"] = [listen(a, handler, context) for a in args.https]
    print(json.dumps(ports), flush=True)
    if args.exit_on_eof:
        sys.stdin.read()
    else:
        threading.Event().wait()


if __name__ == "__main__":
    main()
