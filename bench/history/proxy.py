"""A latency proxy for the history bench: an HTTP/1.1 forwarder on a
loopback port that holds every request for a fixed time before passing it
to the S3 server behind it, and counts the requests it passed. A GET of
STATS_PATH answers {"requests": n} at once (neither delayed nor counted).
Listens on 127.0.0.1 only and forwards only to the upstream it is given."""
import http.client
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATS_PATH = "/__history_bench_stats"
HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
       "upgrade", "expect"}


class LatencyProxy:
    def __init__(self, upstream_port, latency_s=0.020):
        self.upstream_port = upstream_port
        self.latency_s = latency_s
        self.requests = 0
        self.trace = bool(os.environ.get("HISTORY_BENCH_TRACE"))
        self.lock = threading.Lock()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # Small answers go out at once (no Nagle wait on the ack).
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return out
                        out += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def upstream(self):
                conn = getattr(self, "_conn", None)
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", proxy.upstream_port, timeout=300)
                    conn.connect()
                    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    self._conn = conn
                return conn

            def forward(self):
                if self.command == "GET" and self.path == STATS_PATH:
                    with proxy.lock:
                        data = json.dumps({"requests": proxy.requests}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                payload = self.body()
                time.sleep(proxy.latency_s)
                with proxy.lock:
                    proxy.requests += 1
                if proxy.trace:
                    print(f"{time.perf_counter():.3f} {self.command} {self.path}", file=sys.stderr)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
                if "Content-Length" not in headers and payload:
                    headers["Content-Length"] = str(len(payload))
                for attempt in range(2):
                    try:
                        conn = self.upstream()
                        conn.request(self.command, self.path, body=payload or None, headers=headers)
                        resp = conn.getresponse()
                        data = resp.read()
                        break
                    except (http.client.HTTPException, OSError):
                        self._conn = None
                        if attempt:
                            raise
                self.send_response(resp.status, resp.reason)
                for k, v in resp.getheaders():
                    lk = k.lower()
                    if lk in HOP or lk in ("server", "date"):
                        continue
                    if lk == "content-length" and self.command != "HEAD":
                        continue
                    self.send_header(k, v)
                if self.command != "HEAD":
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

        class Server(ThreadingHTTPServer):
            # socketserver's backlog of 5 drops the SYNs of a client that
            # opens many connections at once, and each dropped one waits a
            # second before it is sent again.
            request_queue_size = 128

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def requests_so_far(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", STATS_PATH)
    n = json.loads(conn.getresponse().read())["requests"]
    conn.close()
    return n
