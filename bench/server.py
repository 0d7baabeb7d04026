"""Server core against nginx, in the same run on loopback.

1. Keep-alive GET /api/status with the bearer header, measured with wrk, against nginx serving a
   static file of the same size.
2. 1000 idle keep-alive connections held open: resident memory per connection, and wrk again
   while they are held.
"""
import os
import re
import resource
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from common import Host, nginx_head

DURATION = os.environ.get("BENCH_DURATION", "10s")
CONNECTIONS = os.environ.get("BENCH_CONNECTIONS", "32")


def wrk(url, headers, hosts=None):
    """Requests/s, p99 ms and non-2xx answers; with `hosts`, wrk resolves names through that
    file instead of /etc/hosts (a private mount), so a TLS URL can carry the site's name."""
    args = ["wrk", "-t2", "-c" + CONNECTIONS, "-d" + DURATION, "--latency"]
    for h in headers:
        args += ["-H", h]
    args.append(url)
    if hosts:
        args = ["unshare", "-m", "sh", "-c", "mount --bind %s /etc/hosts && exec %s" % (hosts, shlex.join(args))]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, float(p99.group(1)) * scale, int(errors.group(1)) if errors else 0


def seconds(duration):
    """wrk's duration ("10s", "1m") in seconds."""
    return float(duration[:-1]) * {"s": 1, "m": 60}[duration[-1]]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    def __init__(self, body):
        self.dir = tempfile.mkdtemp(prefix="tavlin-nginx-")
        self.port = free_port()
        os.makedirs(self.dir + "/www")
        with open(self.dir + "/www/status.json", "wb") as f:
            f.write(body)
        conf = nginx_head(self.dir, "nginx", 1, 4096) + """
  server {
    listen 127.0.0.1:%(p)d;
    root %(d)s/www;
    location / { default_type application/json; }
  }
}
""" % {"d": self.dir, "p": self.port}
        with open(self.dir + "/nginx.conf", "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", self.dir + "/nginx.conf", "-p", self.dir])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class GoPeer:
    """bench/control_go: the same admission in Go's net/http."""

    def __init__(self, body, token):
        self.dir = tempfile.mkdtemp(prefix="tavlin-go-")
        with open(self.dir + "/body.json", "wb") as f:
            f.write(body)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "control_go", "main.go")
        env = dict(os.environ, GOCACHE=self.dir + "/cache", GOPATH=self.dir + "/go", GO111MODULE="off")
        subprocess.run(["go", "build", "-o", self.dir + "/control_go", source], check=True, env=env)
        self.proc = subprocess.Popen([self.dir + "/control_go", self.dir + "/body.json", token], stdout=subprocess.PIPE)
        self.address = self.proc.stdout.readline().decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


def main(binary):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    host = Host(binary)
    bearer = "Authorization: Bearer " + host.token
    status_url = "http://%s/api/status" % host.address
    body = urllib.request.urlopen(urllib.request.Request(status_url, headers={"Authorization": "Bearer " + host.token})).read()
    nginx = Nginx(body)
    try:
        n_rps, n_p99, _ = wrk("http://127.0.0.1:%d/status.json" % nginx.port, [])
        switches = host.context_switches()
        h_rps, h_p99, h_err = wrk(status_url, [bearer])
        switches = host.context_switches() - switches
        print("body_bytes=%d connections=%s duration=%s" % (len(body), CONNECTIONS, DURATION))
        print("nginx_rps=%.0f nginx_p99_ms=%.3f" % (n_rps, n_p99))
        print("host_rps=%.0f host_p99_ms=%.3f host_non2xx=%d" % (h_rps, h_p99, h_err))
        print("rps_ratio=%.2f p99_ratio=%.2f" % (h_rps / n_rps, h_p99 / n_p99))
        # Threads that ended during the run take their counts with them: a floor, not a total.
        print("host_context_switches_per_request=%.2f" % (switches / (h_rps * seconds(DURATION))))
        if shutil.which("go"):
            go = GoPeer(body, host.token)
            try:
                g_rps, g_p99, g_err = wrk("http://%s/api/status" % go.address, ["Authorization: Bearer " + host.token])
            finally:
                go.stop()
            print("go_rps=%.0f go_p99_ms=%.3f go_non2xx=%d host_to_go_rps=%.2f" % (g_rps, g_p99, g_err, h_rps / g_rps))

        before = host.rss_kib()
        idle = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", host.port))
            s.sendall(("GET /api/status HTTP/1.1\r\nHost: %s\r\n%s\r\n\r\n" % (host.address, bearer)).encode())
            idle.append(s)
        for s in idle:
            s.recv(65536)  # answered; the connection now idles in keep-alive
        time.sleep(1)
        after = host.rss_kib()
        print("idle_connections=1000 rss_before_kib=%d rss_after_kib=%d per_connection_kib=%.1f"
              % (before, after, (after - before) / 1000.0))
        i_rps, i_p99, _ = wrk(status_url, [bearer])
        print("with_idle_rps=%.0f with_idle_p99_ms=%.3f rps_ratio_to_without=%.2f" % (i_rps, i_p99, i_rps / h_rps))
        for s in idle:
            s.close()
    finally:
        nginx.stop()
        host.stop()


if __name__ == "__main__":
    main(sys.argv[1])
