"""Debian's nginx serving one folder on a free 127.0.0.1 port, with a config written to a temp folder.

    with Nginx(folder, work_dir) as nginx:
        nginx.url("/file.bin")
        nginx.access_log()   # lines "<status> <bytes sent> <request>"
"""
import os
import shutil
import socket
import subprocess
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def available():
    return shutil.which("nginx") is not None or os.path.exists("/usr/sbin/nginx")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, root, work_dir):
        self.root = root
        self.work = work_dir
        self.port = free_port()
        self.proc = None

    def __enter__(self):
        self.work.mkdir(parents=True, exist_ok=True)
        conf = self.work / "nginx.conf"
        # One process, in the foreground, as the current user: nothing to clean up but this child.
        conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format fmt '$status $body_bytes_sent $request';
    access_log {self.work}/access.log fmt;
    client_body_temp_path {self.work}/body;
    proxy_temp_path {self.work}/proxy;
    fastcgi_temp_path {self.work}/fastcgi;
    uwsgi_temp_path {self.work}/uwsgi;
    scgi_temp_path {self.work}/scgi;
    sendfile on;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.root};
    }}
}}
""")
        self.proc = subprocess.Popen([NGINX, "-p", str(self.work), "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
                if time.monotonic() > deadline:
                    self.__exit__()
                    raise RuntimeError("nginx did not start listening in time")
                time.sleep(0.05)

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def access_log(self):
        path = self.work / "access.log"
        return path.read_text().splitlines() if path.exists() else []
