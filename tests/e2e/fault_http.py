"""An HTTP server on 127.0.0.1 whose answers a test scripts per path, faults included.

    with FaultServer() as server:
        route = server.add("/blob", body)          # 200, honours Range with 206 + Content-Range
        route.drop_after = 1000                     # send 1000 body bytes, then cut the connection
        route.honor_range = False                   # answer a range request with the whole body
        route.status = 503                          # answer with this status and a short body
        route.delay = 0.05; route.chunk = 4096      # send slowly, a chunk at a time
        route.silent = True                         # read the request, never answer
        route.stall_after = 1000                    # send the head and 1000 body bytes, then nothing
        url = server.url("/blob")
        server.requests                             # [(path, {header: value})] in arrival order
    A silent or stalled answer lasts until the server stops (at most a minute).

    with RecordingProxy() as proxy:                 # forwards nothing: records, answers 502
        env = proxy.env()                           # the proxy variables that send a sidecar to it
        proxy.requests                              # [(method, target, {header: value})]
"""
import http.server
import socket
import threading
import time


class Route:
    def __init__(self, body=b"", status=200):
        self.body = body
        self.status = status
        self.honor_range = True
        self.drop_after = None  # body bytes to send before cutting the connection (next request only)
        self.delay = 0.0
        self.chunk = 64 * 1024
        self.send_length = True
        self.silent = False
        self.stall_after = None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server.owner
        with server.lock:
            server.requests.append((self.path, {k: v for k, v in self.headers.items()}))
            route = server.routes.get(self.path)
            drop_after = route.drop_after if route else None
            if route:
                route.drop_after = None
        if route is None:
            self._answer(404, b"no such path")
            return
        if route.silent:
            server.stopping.wait(60)
            return
        if route.status != 200:
            self._answer(route.status, b"scripted failure")
            return

        body = route.body
        status = 200
        extra = {}
        wanted = self.headers.get("Range")
        if wanted and route.honor_range and wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[len("bytes="):-1])
            if start >= len(body):
                self._answer(416, b"", {"Content-Range": f"bytes */{len(body)}"})
                return
            status = 206
            extra["Content-Range"] = f"bytes {start}-{len(body) - 1}/{len(body)}"
            body = body[start:]

        self.send_response(status)
        if route.send_length:
            self.send_header("Content-Length", str(len(body)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        to_send = body if drop_after is None else body[:drop_after]
        if route.stall_after is not None:
            to_send = body[:route.stall_after]
        try:
            for i in range(0, len(to_send), route.chunk):
                self.wfile.write(to_send[i:i + route.chunk])
                self.wfile.flush()
                if route.delay:
                    time.sleep(route.delay)
        except (BrokenPipeError, ConnectionResetError):
            return
        if route.stall_after is not None:
            server.stopping.wait(60)
            return
        if drop_after is not None:
            # Cut short of the announced length: the client sees a broken body.
            self.connection.shutdown(socket.SHUT_RDWR)

    def _answer(self, status, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class _LoopbackServer:
    """A threading HTTP server on 127.0.0.1 whose handler reaches this object as `self.server.owner`."""

    def __init__(self, handler):
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def url(self, path=""):
        return f"http://127.0.0.1:{self._httpd.server_address[1]}{path}"


class FaultServer(_LoopbackServer):
    def __init__(self):
        super().__init__(_Handler)
        self.routes = {}

    def add(self, path, body=b"", status=200):
        route = Route(body, status)
        self.routes[path] = route
        return route

    def requests_for(self, path):
        with self.lock:
            return [headers for p, headers in self.requests if p == path]


class _ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _record(self):
        proxy = self.server.owner
        with proxy.lock:
            proxy.requests.append((self.command, self.path, {k: v for k, v in self.headers.items()}))
        self.send_response(502)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = _record
    do_CONNECT = _record


class RecordingProxy(_LoopbackServer):
    """An HTTP proxy on 127.0.0.1 that forwards nothing: it records each request and answers 502."""

    def __init__(self):
        super().__init__(_ProxyHandler)

    def env(self):
        """The proxy variables in both cases naming this proxy, ALL_PROXY and NO_PROXY emptied, so
        that none of the machine's own settings takes the requests elsewhere. Both cases carry the
        same value: on Windows they are one variable, and an empty one would win there."""
        return {"HTTP_PROXY": self.url(), "HTTPS_PROXY": self.url(), "http_proxy": self.url(),
                "https_proxy": self.url(), "ALL_PROXY": "", "all_proxy": "", "NO_PROXY": "", "no_proxy": ""}
