"""Times second starts of the real binary from exec to exit while an instance runs.

Called by bench/secondstart/run under a private X server: time_second_start.py BINARY RUNS.
Prints the median, quartiles and extremes in milliseconds, and the load average.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def environment(root):
    env = {
        "XDG_CONFIG_HOME": f"{root}/config", "XDG_DATA_HOME": f"{root}/data",
        "XDG_CACHE_HOME": f"{root}/cache", "XDG_RUNTIME_DIR": f"{root}/run", "HOME": f"{root}/home",
        "IVLO_LOG": "info", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent", "NO_AT_BRIDGE": "1",
        "GSETTINGS_BACKEND": "memory",
    }
    for keep in ("DISPLAY", "XAUTHORITY", "PATH", "LANG"):
        if keep in os.environ:
            env[keep] = os.environ[keep]
    return env


def second_start(binary, env, home):
    start = time.perf_counter_ns()
    code = subprocess.call([binary, "ivlo://open/bench"], env=env, cwd=home,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter_ns() - start) / 1e6, code


def main():
    binary, runs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    root = tempfile.mkdtemp(prefix="ivlo-secondstart-")
    for d in ("config", "data", "cache", "run", "home"):
        os.mkdir(f"{root}/{d}", 0o700)
    env = environment(root)
    log = open(f"{root}/instance.log", "wb")
    instance = subprocess.Popen([binary], env=env, cwd=f"{root}/home", stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
    try:
        socket = f"{root}/run/io.ivlo.desktop.sock"
        deadline = time.monotonic() + 60
        while not os.path.exists(socket):
            if instance.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"the instance did not come up; its log is in {root}/instance.log")
            time.sleep(0.05)
        # Let the instance finish its start, then warm the page cache with untimed starts.
        time.sleep(3)
        for _ in range(3):
            second_start(binary, env, f"{root}/home")
        times = []
        for _ in range(runs):
            ms, code = second_start(binary, env, f"{root}/home")
            if code != 0:
                sys.exit(f"a second start exited {code}")
            times.append(ms)
        q = statistics.quantiles(times, n=4)
        print(f"second start, exec -> exit 0 ({runs} runs of {binary}):")
        print(f"  median {statistics.median(times):.1f} ms, quartiles {q[0]:.1f} / {q[2]:.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms")
        print("  load: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        if instance.poll() is not None:
            sys.exit("the instance ended during the runs")
    finally:
        instance.terminate()
        try:
            instance.wait(10)
        except subprocess.TimeoutExpired:
            instance.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
