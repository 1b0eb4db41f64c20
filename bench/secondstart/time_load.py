"""What a first start pays before its window: exec to exit of a start with no display,
which loads the whole application, builds its context and ends where GTK finds no
display. Binaries given are timed in turn, so a busy machine hurts them alike.

Usage: python3 bench/secondstart/time_load.py RUNS BINARY [BINARY...]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    runs, binaries = int(sys.argv[1]), [os.path.abspath(b) for b in sys.argv[2:]]
    root = tempfile.mkdtemp(prefix="ivlo-load-")
    for d in ("config", "data", "cache", "run", "home"):
        os.mkdir(f"{root}/{d}", 0o700)
    env = {"XDG_CONFIG_HOME": f"{root}/config", "XDG_DATA_HOME": f"{root}/data",
           "XDG_CACHE_HOME": f"{root}/cache", "XDG_RUNTIME_DIR": f"{root}/run", "HOME": f"{root}/home",
           "IVLO_LOG": "info", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent", "PATH": os.environ["PATH"]}
    times = {b: [] for b in binaries}
    try:
        for i in range(runs + 2):
            for b in binaries:
                start = time.perf_counter_ns()
                out = subprocess.run([b], env=env, cwd=f"{root}/home", stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, errors="replace")
                ms = (time.perf_counter_ns() - start) / 1e6
                if "cannot open display" not in out.stderr:
                    sys.exit(f"{b} did not end at the display:\n{out.stderr}")
                if i >= 2:  # the first two warm the page cache
                    times[b].append(ms)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"start without a display, exec -> exit ({runs} runs each):")
    for b, t in times.items():
        q = statistics.quantiles(t, n=4)
        print(f"  {b}: median {statistics.median(t):.1f} ms, quartiles {q[0]:.1f} / {q[2]:.1f} ms, "
              f"min {min(t):.1f} ms")
    print("  load: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
