#!/usr/bin/env python3
"""Loopback HTTP/FTP server for tests: serves the files of one folder on 127.0.0.1.

Command line:
  loopback_server.py --root DIR [--protocol http|ftp] [options]

It listens on 127.0.0.1 at a free port, prints that port and a newline on standard output (then
flushes), and serves until it is killed, until --max-seconds pass, after --max-requests
requests, or (with --stdin-lifeline) when its standard input closes, so a crashed test never
leaves it behind. URL paths map to files under --root; ".." is refused.

HTTP (HTTP/1.0, one request per connection):
  GET /path             200 with the whole file, or 206 for "Range: bytes=N-" (416 when N is
                        at or past the end), 404 for a missing file, 400 for a bad request
  --proxy               act as an HTTP proxy: the request line must carry an absolute URL
                        (http://host:port/path), whose path is served
  --ignore-range        always answer 200 with the whole file
  --no-length           leave out Content-Length (the body ends when the connection closes)
  --truncate N          close the connection after N body bytes (Content-Length still claims all)
  --delay S             wait S seconds before the reply header
  --stall N             after N body bytes wait --stall-seconds (default 8) before going on

FTP (anonymous login; multi-line greeting and multi-line PASS reply):
  USER, PASS, TYPE, PASV, SIZE, REST, RETR, QUIT; anything else is answered 502
  --pasv-address A.B.C.D  address written in the PASV reply (default 127.0.0.1); the listener
                          is always on 127.0.0.1
  --no-rest               answer REST with 502 (the client must drop the leading bytes itself)
  --greeting-stall S      wait S seconds after the greeting's first line before the rest
  --hang-up-on CMD        close the control connection, without a reply, on receiving CMD
  --delay S, --truncate N and --stall N apply to RETR's data as for HTTP bodies

Common:
  --log FILE            append one line per HTTP request ("GET <target> host=<Host> range=<Range>")
                        and per FTP command ("FTP <command line>"), flushed at once
  --max-seconds S       exit after S seconds (default 120)
  --max-requests N      exit after N HTTP requests or FTP connections (default unlimited)
  --stdin-lifeline      exit when standard input reaches its end
"""

import argparse
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

ARGS = None
LOG_LOCK = threading.Lock()
REQUESTS = [0]


def log(line):
    if not ARGS.log:
        return
    with LOG_LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def count_request():
    with LOG_LOCK:
        REQUESTS[0] += 1
        n = REQUESTS[0]
    if ARGS.max_requests and n > ARGS.max_requests:
        os._exit(0)


def resolve(path):
    """Maps a URL path to a file under the root, or None."""
    path = urllib.parse.unquote(path)
    parts = [p for p in path.split("/") if p]
    if any(p == ".." for p in parts):
        return None
    full = os.path.join(ARGS.root, *parts)
    return full if os.path.isfile(full) else None


def send_body(sock, data):
    """Sends data honouring --truncate and --stall."""
    limit = len(data) if ARGS.truncate is None else min(ARGS.truncate, len(data))
    pos = 0
    if ARGS.stall is not None and ARGS.stall < limit:
        sock.sendall(data[:ARGS.stall])
        time.sleep(ARGS.stall_seconds)
        pos = ARGS.stall
    sock.sendall(data[pos:limit])


class HttpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        count_request()
        sock = self.request
        sock.settimeout(30)
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = sock.recv(4096)
            if not chunk:
                return
            raw += chunk
            if len(raw) > 65536:
                return
        head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        fields = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        target = fields[1] if len(fields) == 3 else ""
        log("GET %s host=%s range=%s" % (target, headers.get("host", ""), headers.get("range", "")))
        if ARGS.delay:
            time.sleep(ARGS.delay)
        if len(fields) != 3 or fields[0] != "GET":
            return self.reply(400, b"")
        if ARGS.proxy:
            url = urllib.parse.urlsplit(target)
            if url.scheme != "http":
                return self.reply(400, b"")
            path = url.path
        else:
            if not target.startswith("/"):
                return self.reply(400, b"")
            path = urllib.parse.urlsplit(target).path
        full = resolve(path)
        if full is None:
            return self.reply(404, b"not found\n")
        with open(full, "rb") as f:
            data = f.read()
        rng = headers.get("range", "")
        start = None
        if rng.startswith("bytes=") and rng.endswith("-") and not ARGS.ignore_range:
            try:
                start = int(rng[6:-1])
            except ValueError:
                start = None
        if start is None:
            return self.reply(200, data)
        if start >= len(data):
            return self.reply(416, b"", ["Content-Range: bytes */%d" % len(data)])
        extra = ["Content-Range: bytes %d-%d/%d" % (start, len(data) - 1, len(data))]
        return self.reply(206, data[start:], extra)

    def reply(self, code, body, extra=()):
        reason = {200: "OK", 206: "Partial Content", 400: "Bad Request", 404: "Not Found",
                  416: "Range Not Satisfiable"}.get(code, "Status")
        head = ["HTTP/1.0 %d %s" % (code, reason), "Server: loopback"]
        if not ARGS.no_length:
            head.append("Content-Length: %d" % len(body))
        head.extend(extra)
        try:
            self.request.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            send_body(self.request, body)
        except OSError:
            pass


class FtpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        count_request()
        self.sock = self.request
        self.sock.settimeout(30)
        self.buf = b""
        self.rest = 0
        self.pasv = None
        try:
            self.send("220-Loopback FTP server\r\n")
            if ARGS.greeting_stall:
                time.sleep(ARGS.greeting_stall)
            self.send("220-for tests only\r\n220 ready\r\n")
            while True:
                line = self.readline()
                if line is None:
                    return
                log("FTP " + line)
                cmd, _, arg = line.partition(" ")
                cmd = cmd.upper()
                if cmd == ARGS.hang_up_on:
                    return
                if cmd == "USER":
                    self.send("331 send a password\r\n")
                elif cmd == "PASS":
                    self.send("230-welcome\r\n230-anonymous access\r\n230 logged in\r\n")
                elif cmd == "TYPE":
                    self.send("200 type set\r\n")
                elif cmd == "PASV":
                    self.open_pasv()
                elif cmd == "SIZE":
                    full = resolve(arg)
                    if full is None:
                        self.send("550 no such file\r\n")
                    else:
                        self.send("213 %d\r\n" % os.path.getsize(full))
                elif cmd == "REST":
                    if ARGS.no_rest:
                        self.send("502 REST not implemented\r\n")
                    else:
                        self.rest = int(arg)
                        self.send("350 restarting at %d\r\n" % self.rest)
                elif cmd == "RETR":
                    self.retr(arg)
                elif cmd == "QUIT":
                    self.send("221 bye\r\n")
                    return
                else:
                    self.send("502 not implemented\r\n")
        except OSError:
            return
        finally:
            if self.pasv:
                self.pasv.close()

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def readline(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def open_pasv(self):
        if self.pasv:
            self.pasv.close()
        self.pasv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.pasv.bind(("127.0.0.1", 0))
        self.pasv.listen(1)
        self.pasv.settimeout(10)
        port = self.pasv.getsockname()[1]
        addr = ARGS.pasv_address.replace(".", ",")
        self.send("227 Entering Passive Mode (%s,%d,%d)\r\n" % (addr, port // 256, port % 256))

    def retr(self, arg):
        full = resolve(arg)
        if full is None or self.pasv is None:
            self.send("550 cannot send\r\n")
            return
        try:
            conn, _ = self.pasv.accept()
        except OSError:
            self.send("425 no data connection\r\n")
            return
        self.pasv.close()
        self.pasv = None
        if ARGS.delay:
            time.sleep(ARGS.delay)
        self.send("150 opening data connection\r\n")
        with open(full, "rb") as f:
            data = f.read()[self.rest:]
        self.rest = 0
        try:
            send_body(conn, data)
        except OSError:
            pass
        conn.close()
        self.send("226 transfer complete\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser(description="loopback HTTP/FTP test server")
    p.add_argument("--root", required=True)
    p.add_argument("--protocol", choices=["http", "ftp"], default="http")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--ignore-range", action="store_true")
    p.add_argument("--no-length", action="store_true")
    p.add_argument("--truncate", type=int)
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--stall", type=int)
    p.add_argument("--stall-seconds", type=float, default=8)
    p.add_argument("--pasv-address", default="127.0.0.1")
    p.add_argument("--no-rest", action="store_true")
    p.add_argument("--greeting-stall", type=float, default=0)
    p.add_argument("--hang-up-on")
    p.add_argument("--log")
    p.add_argument("--max-seconds", type=float, default=120)
    p.add_argument("--max-requests", type=int, default=0)
    p.add_argument("--stdin-lifeline", action="store_true")
    ARGS = p.parse_args()

    handler = FtpHandler if ARGS.protocol == "ftp" else HttpHandler
    server = Server(("127.0.0.1", 0), handler)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()

    def stop_later():
        time.sleep(ARGS.max_seconds)
        os._exit(0)

    threading.Thread(target=stop_later, daemon=True).start()
    if ARGS.stdin_lifeline:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
