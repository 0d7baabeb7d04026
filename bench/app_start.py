"""Tavlin Connect's cold start and idle memory, beside a one-label Qt Widgets window, measured
in the same run on the same test desktop (tests/app/desktop.sh: Xvfb and the accessibility bus).

  TAVLIN_BIN=build/bin tests/app/desktop.sh /usr/bin/python3 bench/app_start.py [ROUNDS]

Per start: the time until its window is mapped on the X server (the first frame), the time until
its AT-SPI tree answers with its first control (what a screen reader needs), and its resident
memory after three idle seconds. Programs alternate, rounds are many; medians are printed."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import pyatspi  # noqa: E402

BIN = os.environ["TAVLIN_BIN"]
PROGRAMS = {
    "tavlin-connect": ([os.path.join(BIN, "tavlin-connect")], "Tavlin Connect", "open-direct-host"),
    "one-label window": ([os.path.join(BIN, "tavlin_minimal_window")], "Minimal window", "minimal-label"),
}


def mapped(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True)
    return found.returncode == 0 and found.stdout.strip()


def accessible(pid, identifier):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        hits = pyatspi.findAllDescendants(app, lambda e: e.description == identifier)
        return bool(hits)
    return False


def rss_kib(pid):
    """Resident memory in all, and its private (anonymous) part: the rest is mapped files that
    other programs share."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["RssAnon"]


def one_start(command, title, identifier):
    config = tempfile.mkdtemp()
    env = dict(os.environ, XDG_CONFIG_HOME=config, LANGUAGE="en")
    start = time.monotonic()
    log = tempfile.TemporaryFile()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=log)
    first_frame = tree = None
    while first_frame is None or tree is None:
        now = time.monotonic() - start
        if now > 60:
            process.kill()
            status = process.wait()
            log.seek(0)
            raise RuntimeError(f"{title} did not come up: window {'mapped' if first_frame else 'not mapped'}, "
                               f"tree {'found' if tree else 'not found'}, exit {status}\n"
                               + log.read().decode(errors="replace")[-3000:])
        if first_frame is None and mapped(title):
            first_frame = now
        if tree is None and accessible(process.pid, identifier):
            tree = time.monotonic() - start
        time.sleep(0.01)
    time.sleep(3)
    rss = rss_kib(process.pid)
    process.terminate()
    process.wait(30)
    log.close()
    return first_frame, tree, rss


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    results = {name: [] for name in PROGRAMS}
    for _ in range(rounds):
        for name, (command, title, identifier) in PROGRAMS.items():
            results[name].append(one_start(command, title, identifier))
    print(f"{'program':<18} {'first frame ms':>15} {'accessible ms':>14} {'idle RSS MiB':>13} {'private MiB':>12}"
          f"   ({rounds} rounds, medians)")
    medians = {}
    for name, samples in results.items():
        frame = statistics.median(s[0] for s in samples) * 1000
        tree = statistics.median(s[1] for s in samples) * 1000
        rss = statistics.median(s[2][0] for s in samples) / 1024
        anon = statistics.median(s[2][1] for s in samples) / 1024
        medians[name] = (frame, tree, rss, anon)
        print(f"{name:<18} {frame:>15.0f} {tree:>14.0f} {rss:>13.1f} {anon:>12.1f}")
    app, peer = medians["tavlin-connect"], medians["one-label window"]
    print(f"ratio app/peer: first frame {app[0] / peer[0]:.2f}x, accessible {app[1] / peer[1]:.2f}x, "
          f"idle RSS {app[2] / peer[2]:.2f}x, private {app[3] / peer[3]:.2f}x")


if __name__ == "__main__":
    main()
