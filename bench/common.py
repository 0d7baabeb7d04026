"""Helpers shared by the benchmarks: starting the host and reading its control URL."""
import os
import re
import struct
import subprocess
import tempfile
import time

URL = re.compile(r"^http://(127\.0\.0\.1:(\d+))/#([A-Za-z0-9_-]{43})$")


def context_switches(pids):
    """Voluntary and involuntary context switches of all the threads of `pids` so far. Threads
    that ended take their counts with them: a difference of two readings is a floor."""
    total = 0
    for pid in pids:
        task_dir = "/proc/%d/task" % pid
        for task in os.listdir(task_dir):
            try:
                with open("%s/%s/status" % (task_dir, task)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except FileNotFoundError:
                pass  # a worker thread that ended meanwhile
    return total


class Host:
    """tavlin-direct-host in a private configuration directory."""

    def __init__(self, binary):
        self.config = tempfile.TemporaryDirectory(prefix="tavlin-bench-")
        env = dict(os.environ, XDG_CONFIG_HOME=self.config.name)
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "--no-browser"], stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode().strip()
        self.ready = time.perf_counter()
        m = URL.match(line)
        if not m:
            raise RuntimeError("unexpected first line: %r" % line)
        self.address, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def context_switches(self):
        """Voluntary and involuntary context switches of all the host's threads so far."""
        return context_switches([self.proc.pid])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.config.cleanup()


def nginx_head(directory, tag, workers, connections):
    """The start of an nginx configuration for a benchmark: private paths, no logs, the http
    block opened (the caller adds its servers and closes it)."""
    return """
worker_processes %(workers)s;
daemon off;
pid %(d)s/%(tag)s.pid;
error_log %(d)s/%(tag)s-error.log crit;
events { worker_connections %(connections)d; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path %(d)s;
  proxy_temp_path %(d)s;
  fastcgi_temp_path %(d)s;
  uwsgi_temp_path %(d)s;
  scgi_temp_path %(d)s;
""" % {"d": directory, "tag": tag, "workers": workers, "connections": connections}


class WireLatency:
    """The server's own answer times, as loopback carries them: for each request (a client's
    segment with data towards `port`), the time until the server's next segment with data on
    that connection. Unlike the client's figures, these leave out the time a client that shares
    the cores with the server waits to be scheduled. Needs tcpdump; a context manager around
    the load."""

    def __init__(self, port):
        self.port = port
        self.file = tempfile.NamedTemporaryFile(prefix="tavlin-wire-", suffix=".pcap")
        self.latencies = []

    def __enter__(self):
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-s", "96", "-B", "65536", "-w", self.file.name,
                                      "tcp port %d" % self.port], stderr=subprocess.DEVNULL)
        time.sleep(1)  # tcpdump gives no sign that it listens
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.proc.send_signal(2)
        self.proc.wait()
        self.latencies = sorted(self._read())
        self.file.close()

    def percentile_ms(self, p):
        if not self.latencies:
            return float("nan")
        return self.latencies[min(len(self.latencies) - 1, int(len(self.latencies) * p / 100))] * 1000

    def _read(self):
        asked = {}  # client port -> time of its last request segment
        with open(self.file.name, "rb") as f:
            header = f.read(24)
            if len(header) < 24:
                return
            ethernet = struct.unpack("<I", header[20:24])[0] == 1
            while True:
                record = f.read(16)
                if len(record) < 16:
                    return
                sec, usec, length, _ = struct.unpack("<IIII", record)
                ip = f.read(length)[14 if ethernet else 0:]
                if len(ip) < 20 or ip[0] >> 4 != 4:
                    continue
                ihl = (ip[0] & 15) * 4
                tcp = ip[ihl:]
                if len(tcp) < 13:
                    continue
                data = struct.unpack(">H", ip[2:4])[0] - ihl - (tcp[12] >> 4) * 4
                if data <= 0:
                    continue
                source, target = struct.unpack(">HH", tcp[0:4])
                now = sec + usec / 1e6
                if target == self.port:
                    asked[source] = now
                elif source == self.port and target in asked:
                    yield now - asked.pop(target)
