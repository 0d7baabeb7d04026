"""Start-up of tavlin-direct-host: time from exec to the URL line, and idle resident memory.

A peer measured in the same run gives the scale: /bin/echo started the same way, which is the
floor that process creation and the pipe cost on this machine.
"""
import statistics
import subprocess
import sys
import time

from common import Host


def echo_time():
    started = time.perf_counter()
    p = subprocess.Popen(["/bin/echo", "x"], stdout=subprocess.PIPE)
    p.stdout.readline()
    elapsed = time.perf_counter() - started
    p.wait()
    return elapsed


def main(binary, runs=30):
    starts, rss, floors = [], [], []
    for _ in range(runs):
        floors.append(echo_time())
        host = Host(binary)
        starts.append(host.ready - host.started)
        time.sleep(0.3)  # idle: every thread started, nothing served
        rss.append(host.rss_kib())
        host.stop()
    med = statistics.median(starts) * 1000
    floor = statistics.median(floors) * 1000
    print("startup_median_ms=%.2f p90_ms=%.2f echo_median_ms=%.2f ratio_to_echo=%.1f"
          % (med, sorted(starts)[int(runs * 0.9) - 1] * 1000, floor, med / floor))
    print("idle_rss_median_kib=%d max_kib=%d" % (statistics.median(rss), max(rss)))


if __name__ == "__main__":
    main(sys.argv[1])
