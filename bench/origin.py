"""The public origin against nginx and Caddy as TLS reverse proxies, in the same run on loopback.

The same upstream for all three: nginx over HTTPS with a self-signed certificate (the launch
style, pinned by each proxy) serving fixed bodies at two Subsonic paths. Figures per proxy:
small calls over HTTP/1.1 (wrk) and HTTP/2 (h2load), a 50 MB song (MB/s and the proxy's CPU per
MB), new TLS handshakes per second, and resident memory per idle TLS connection. The HTTP/1.1
p99 is given twice: wrk's, and the proxy's own answer times as loopback carries them. Then the cost
of counting failed logins: the origin against itself started with "--login-throttle off",
alternating, on small calls whose every answer is read.

    origin.py ORIGIN                      all of the above
    origin.py ORIGIN --no-throttle        the proxies alone
    origin.py ORIGIN --throttle-only      the cost of counting failed logins alone
    origin.py ORIGIN --h1-against OTHER   HTTP/1.1 small calls: ORIGIN, another build and nginx in turn
"""
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from common import WireLatency, context_switches, nginx_head
from server import DURATION, free_port, seconds, wrk

NAME = "music.example.com"
SONG_BYTES = 50 * 1024 * 1024
PING = b'{"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","serverVersion":"0.53.3","openSubsonic":true}}'

def wait_port(port, what):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(what + " did not start")


def openssl_cert(d, name, cn, san):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "%s/%s.key" % (d, name), "-out", "%s/%s.pem" % (d, name), "-days", "2", "-subj",
                    "/CN=" + cn, "-addext", "subjectAltName=" + san], check=True, capture_output=True)


def pids_of(proc):
    """The process and its children (nginx's workers)."""
    out = [proc.pid]
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def cpu_seconds(proc):
    total = 0
    for pid in pids_of(proc):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(proc):
    total = 0
    for pid in pids_of(proc):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


class Lab:
    def __init__(self, origin_binary):
        self.d = tempfile.mkdtemp(prefix="tavlin-origin-bench-")
        d = self.d
        openssl_cert(d, "site", NAME, "DNS:" + NAME)
        # nginx verifies an upstream by name only, curl and Go by the address dialled.
        openssl_cert(d, "upstream", "upstream.test", "DNS:upstream.test,IP:127.0.0.1")
        # wrk sends the URL's host as the server name; a private /etc/hosts gives it the site's.
        self.hosts = d + "/hosts"
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % NAME)
        os.makedirs(d + "/www/rest")
        with open(d + "/www/rest/ping.view", "wb") as f:
            f.write(PING)
        with open(d + "/www/rest/stream.view", "wb") as f:
            f.write(os.urandom(SONG_BYTES))
        self.procs = {}
        self.ports = {}
        up = free_port()
        conf = nginx_head(d, "upstream", 2, 16384) + """
  server {
    listen 127.0.0.1:%(p)d ssl;
    ssl_certificate %(d)s/upstream.pem;
    ssl_certificate_key %(d)s/upstream.key;
    root %(d)s/www;
    location /rest/ { default_type application/json; }
  }
}
""" % {"d": d, "p": up}
        self.start_nginx("upstream", conf, up)
        upstream = "https://127.0.0.1:%d" % up
        self.upstream = upstream

        for tag, throttle in (("origin", "on"), ("origin-unthrottled", "off")):
            self.start_origin(tag, origin_binary, throttle)

        port = free_port()
        # nginx 1.22 stops at TLS 1.2 unless told otherwise; the origin and Caddy serve TLS 1.3,
        # as phones speak it, and the proxies are compared on the same protocol.
        conf = nginx_head(d, "proxy", "auto", 16384) + """
  upstream music { server 127.0.0.1:%(up)d; keepalive 64; }
  server {
    listen 127.0.0.1:%(p)d ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate %(d)s/site.pem;
    ssl_certificate_key %(d)s/site.key;
    location /rest/ {
      proxy_pass https://music;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_name upstream.test;
      proxy_ssl_trusted_certificate %(d)s/upstream.pem;
      proxy_ssl_session_reuse on;
      proxy_buffering off;
    }
  }
}
""" % {"d": d, "p": port, "up": up}
        self.start_nginx("nginx", conf, port)

        port = free_port()
        with open(d + "/Caddyfile", "w") as f:
            f.write("""{
  admin off
  auto_https off
  default_sni %(name)s
  storage file_system %(d)s/caddy
  log {
    output discard
  }
}
https://%(name)s:%(p)d {
  bind 127.0.0.1
  tls %(d)s/site.pem %(d)s/site.key
  reverse_proxy %(upstream)s {
    transport http {
      tls_trusted_ca_certs %(d)s/upstream.pem
      keepalive 60s
      keepalive_idle_conns 64
      keepalive_idle_conns_per_host 64
    }
    flush_interval -1
  }
}
""" % {"d": d, "p": port, "name": NAME, "upstream": upstream})
        env = dict(os.environ, HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
        self.procs["caddy"] = subprocess.Popen(["caddy", "run", "--config", d + "/Caddyfile", "--adapter", "caddyfile"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.ports["caddy"] = port
        wait_port(port, "caddy")

    def start_origin(self, tag, binary, throttle="on"):
        d = self.d
        self.ports[tag] = free_port()
        self.procs[tag] = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:%d" % self.ports[tag], "--name", NAME, "--cert", d + "/site.pem",
             "--key", d + "/site.key", "--upstream", self.upstream, "--upstream-root", d + "/upstream.pem",
             "--login-throttle", throttle],
            stdout=subprocess.DEVNULL)
        wait_port(self.ports[tag], tag)

    def start_nginx(self, tag, conf, port):
        path = "%s/%s.conf" % (self.d, tag)
        with open(path, "w") as f:
            f.write(conf)
        self.procs[tag] = subprocess.Popen(["nginx", "-c", path, "-p", self.d], stderr=subprocess.DEVNULL)
        self.ports[tag] = port
        wait_port(port, tag)

    def stop(self):
        for p in self.procs.values():
            p.terminate()
        for p in self.procs.values():
            p.wait(timeout=30)
        shutil.rmtree(self.d, ignore_errors=True)


def h2load(port, clients, streams, requests, h1=False):
    args = ["h2load", "-c", str(clients), "-m", str(streams), "-n", str(requests), "-H", ":authority: " + NAME]
    if h1:
        args.append("--h1")
    out = subprocess.run(args + ["https://127.0.0.1:%d/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=bench" % port],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    ok = int(re.search(r"status codes: (\d+) 2xx", out).group(1))
    # h2load's request time distribution: max and mean only; the p99 comes from wrk for HTTP/1.1.
    mean = re.search(r"time for request:\s+\S+\s+\S+\s+(\S+)", out).group(1)
    return rps, ok, mean


def stream(port, proc):
    before = cpu_seconds(proc)
    t0 = time.perf_counter()
    for _ in range(3):
        subprocess.run(["curl", "-sS", "-k", "--http1.1", "-o", "/dev/null", "-H", "Host: " + NAME,
                        "https://127.0.0.1:%d/rest/stream.view?id=1" % port], check=True)
    seconds = time.perf_counter() - t0
    mb = 3 * SONG_BYTES / 1e6
    return mb / seconds, (cpu_seconds(proc) - before) * 1000 / mb


def idle_tls(port, proc, count=2000):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    before = rss_kib(proc)
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(context.wrap_socket(s, server_hostname=NAME))
    time.sleep(0.5)
    after = rss_kib(proc)
    for s in held:
        s.close()
    return (after - before) / count


def throttle_cost(lab, rounds=8):
    """ping.view requests/s with and without counting failed logins, alternating so that the
    machine's drift falls on both alike."""
    rates = {"origin": [], "origin-unthrottled": []}
    cpu_us = {"origin": [], "origin-unthrottled": []}
    for _ in range(rounds):
        for tag in rates:
            url = "https://%s:%d/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=bench" % (NAME, lab.ports[tag])
            h1_rps, _, _ = wrk(url, ["Host: " + NAME], hosts=lab.hosts)
            before = cpu_seconds(lab.procs[tag])
            h2_rps, h2_ok, _ = h2load(lab.ports[tag], 16, 10, 100000)
            cpu_us[tag].append((cpu_seconds(lab.procs[tag]) - before) * 1e6 / max(h2_ok, 1))
            rates[tag].append((h1_rps, h2_rps))
    for i, ((on1, on2), (off1, off2)) in enumerate(zip(rates["origin"], rates["origin-unthrottled"])):
        print("login throttle round %d: h1 %.0f / %.0f = %.3f, h2 %.0f / %.0f = %.3f"
              % (i + 1, on1, off1, on1 / off1, on2, off2, on2 / off2))
    total = lambda tag, k: sum(r[k] for r in rates[tag])
    print("login throttle overall: h1 ratio %.3f, h2 ratio %.3f"
          % (total("origin", 0) / total("origin-unthrottled", 0), total("origin", 1) / total("origin-unthrottled", 1)))
    median = lambda v: sorted(v)[len(v) // 2]
    print("origin CPU per HTTP/2 ping.view request (median): with the throttle %.1f us, without %.1f us"
          % (median(cpu_us["origin"]), median(cpu_us["origin-unthrottled"])))


def h1_against(lab, other_binary, rounds=4):
    """HTTP/1.1 small calls through the origin, another build of it and nginx, each warmed by one
    run (its connections to the upstream made) and then taken in turn, so that the machine's
    drift falls on all three alike: a change to the origin measured against the build before it,
    and both against nginx warm (a single cold run, as in main(), understates nginx's rate)."""
    lab.start_origin("other", other_binary)
    tags = ("origin", "other", "nginx")
    url = lambda tag: "https://%s:%d/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=bench" % (NAME, lab.ports[tag])
    for tag in tags:
        wrk(url(tag), ["Host: " + NAME], hosts=lab.hosts)
    rates = {tag: [] for tag in tags}
    for i in range(rounds):
        for tag in tags:
            rates[tag].append(wrk(url(tag), ["Host: " + NAME], hosts=lab.hosts)[0])
        origin, other, nginx = (rates[tag][-1] for tag in tags)
        print("h1 round %d: origin %.0f other %.0f nginx %.0f; origin/nginx %.3f other/nginx %.3f origin/other %.3f"
              % (i + 1, origin, other, nginx, origin / nginx, other / nginx, origin / other))
        sys.stdout.flush()
    origin, other, nginx = (sum(rates[tag]) for tag in tags)
    print("h1 overall: origin/nginx %.3f other/nginx %.3f origin/other %.3f" % (origin / nginx, other / nginx, origin / other))


def main(origin_binary, with_throttle=True):
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    lab = Lab(origin_binary)
    try:
        print("song_bytes=%d" % SONG_BYTES)
        for tag in ("origin", "nginx", "caddy"):
            port, proc = lab.ports[tag], lab.procs[tag]
            url = "https://%s:%d/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=bench" % (NAME, port)
            switches = context_switches(pids_of(proc))
            with WireLatency(port) as wire:
                h1_rps, h1_p99, h1_err = wrk(url, ["Host: " + NAME], hosts=lab.hosts)
            h1_switches = (context_switches(pids_of(proc)) - switches) / (h1_rps * seconds(DURATION))
            switches = context_switches(pids_of(proc))
            h2_rps, h2_ok, h2_mean = h2load(port, 16, 10, 100000)
            h2_switches = (context_switches(pids_of(proc)) - switches) / max(h2_ok, 1)
            hs_rps, hs_ok, _ = h2load(port, 500, 1, 500, h1=True)
            mbps, cpu_ms_per_mb = stream(port, proc)
            per_idle = idle_tls(port, proc)
            print("%s: h1_rps=%.0f h1_p99_ms=%.2f h1_wire_p99_ms=%.2f h1_non2xx=%d h2_rps=%.0f h2_ok=%d h2_mean=%s "
                  "handshakes_per_s=%.0f (ok %d) stream_MBps=%.0f cpu_ms_per_MB=%.2f idle_tls_KiB=%.1f "
                  "h1_switches_per_request=%.2f h2_switches_per_request=%.2f"
                  % (tag, h1_rps, h1_p99, wire.percentile_ms(99), h1_err, h2_rps, h2_ok, h2_mean, hs_rps, hs_ok, mbps,
                     cpu_ms_per_mb, per_idle, h1_switches, h2_switches))
            sys.stdout.flush()
        if with_throttle:
            throttle_cost(lab)
    finally:
        lab.stop()


if __name__ == "__main__":
    if sys.argv[2:] == ["--throttle-only"] or sys.argv[2:3] == ["--h1-against"]:
        resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
        only = Lab(sys.argv[1])
        try:
            if sys.argv[2] == "--throttle-only":
                throttle_cost(only)
            else:
                h1_against(only, sys.argv[3])
        finally:
            only.stop()
    else:
        # --no-throttle: the proxies alone, for before-and-after pairs of the server core.
        main(sys.argv[1], with_throttle=sys.argv[2:] != ["--no-throttle"])
