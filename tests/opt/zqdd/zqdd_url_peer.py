#!/usr/bin/env python3
"""Loopback peers for the URL tests. Each binds 127.0.0.1 (and, where asked, 127.0.0.2) on an
ephemeral port, prints "PORT <n>" on its first line and serves until killed or --life seconds.

  http  --dir D --mode M [--log F] [--redirect-to URL]
        modes: ranges (206 answers to ranges), chunked (no length), empty, delay (1 s before the headers), stall (half the body,
        then silence), redirect (every request answered 302 to --redirect-to), plain (a full
        200 for every request, ranges ignored)
        --tls-cert C --tls-key K: https
        --log gets one line per request: "<path> cookie=<value of the Cookie header>"
  ftp   --dir D --user U --password P
  ssh   --dir D --user U --password P --host-key K   (sftp and scp)
"""
import argparse
import asyncio
import os
import socket
import sys
import threading
import time


def ready(port):
    print("PORT %d" % port, flush=True)


def run_http(a):
    import http.server
    import socketserver

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle(self):
            try:
                super().handle()
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_GET(self):
            if a.log:
                with open(a.log, "a") as f:
                    f.write("%s host=%s cookie=%s\n" % (self.path, self.headers.get("Host", ""),
                                                        self.headers.get("Cookie", "")))
            if a.mode == "redirect":
                self.send_response(302)
                self.send_header("Location", a.redirect_to)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = os.path.join(a.dir, os.path.basename(self.path.split("?")[0]))
            data = open(path, "rb").read() if os.path.exists(path) else b""
            if a.mode == "delay":
                time.sleep(1)
            rng = self.headers.get("Range")
            if a.mode == "ranges" and rng:
                lo, hi = (int(x) for x in rng.split("=")[1].split("-"))
                hi = min(hi, len(data) - 1)
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (lo, hi, len(data)))
                self.send_header("Content-Length", str(hi - lo + 1))
                self.end_headers()
                self.wfile.write(data[lo : hi + 1])
                return
            if a.mode == "stall" and rng:
                lo, hi = (int(x) for x in rng.split("=")[1].split("-"))
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (lo, hi, len(data)))
                self.send_header("Content-Length", str(hi - lo + 1))
                self.end_headers()
                self.wfile.write(data[lo : lo + (hi - lo + 1) // 4])
                self.wfile.flush()
                time.sleep(60)
                return
            self.send_response(200)
            if a.mode == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
                return
            if a.mode == "empty":
                data = b""
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

    class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = S((a.bind, 0), H)
    if a.tls_cert:
        import ssl

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    ready(srv.server_address[1])
    srv.serve_forever()


def run_ftp(a):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.disable(logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.dir, perm="elr")
    h = FTPHandler
    h.authorizer = auth
    h.passive_ports = None
    srv = FTPServer(("127.0.0.1", 0), h)
    ready(srv.socket.getsockname()[1])
    srv.serve_forever()


def run_ssh(a):
    import asyncssh

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            return username == a.user and password == a.password

    class SFTP(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=a.dir.encode())

    async def main():
        srv = await asyncssh.create_server(Server, "127.0.0.1", 0, server_host_keys=[a.host_key],
                                           sftp_factory=SFTP, allow_scp=True)
        ready(srv.sockets[0].getsockname()[1])
        await asyncio.sleep(a.life)

    asyncio.run(main())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind")
    p.add_argument("--dir", default=".")
    p.add_argument("--mode", default="plain")
    p.add_argument("--log", default="")
    p.add_argument("--redirect-to", default="")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--user", default="u")
    p.add_argument("--password", default="p")
    p.add_argument("--host-key", default="")
    p.add_argument("--tls-cert", default="")
    p.add_argument("--tls-key", default="")
    p.add_argument("--life", type=int, default=120)
    a = p.parse_args()
    # The peer ends by itself, whatever happens to the test.
    t = threading.Timer(a.life, lambda: os._exit(0))
    t.daemon = True
    t.start()
    {"http": run_http, "ftp": run_ftp, "ssh": run_ssh}[a.kind](a)


if __name__ == "__main__":
    main()
