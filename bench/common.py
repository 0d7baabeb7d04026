"""Helpers shared by the benchmarks: starting the host and reading its control URL."""
import os
import re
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
