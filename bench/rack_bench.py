#!/usr/bin/python3
"""Figures for a rack of modules, from the command line of the tool itself.

  rack_bench.py discover [--runs N] [--build DIR]
      updater -D on the emulated USB bus with 1, 8 and 32 virtual modules.
  rack_bench.py updates [--runs N] [--build DIR] [--transport tcp|usb|both]
      eight updater -U processes updating eight modules at once, next to one
      update alone; both run in network namespaces (root only).
  rack_bench.py get [--runs N] [--build DIR] [--megabytes M]
      updater -G of a build of M MB (default 48) from the local update
      server, next to the same four requests made by curl.

Every case runs RUNS times (default 5), the cases taking turns within each
run, and the median and the best of each are printed: on a shared machine
one run can be slowed several times over by other processes.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def serial(i):
    return "5A%06X" % i


def timed(command, **kwargs):
    """Runs command; returns (seconds, exit status, output)."""
    start = time.monotonic()
    p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    return time.monotonic() - start, p.returncode, p.stdout.decode(errors="replace")


def summary(label, times):
    return "%-44s median %7.3f s   best %7.3f s   (%d runs)" % (
        label, statistics.median(times), min(times), len(times))


def load_report(path):
    """The figures virtual_usb --load-report wrote, by name."""
    figures = {}
    with open(path) as f:
        for line in f:
            name, value = line.split()
            figures[name] = float(value)
    return figures


def discover(args):
    vusb = os.path.join(args.build, "virtual_usb")
    updater = os.path.join(args.build, "updater")
    counts = [1, 8, 32]
    times = {n: [] for n in counts}
    # Share of the updater's run during which the emulated bus's busiest
    # thread was on a processor: near 1, the emulation is what limits it.
    busy = {n: [] for n in counts}
    store = tempfile.mkdtemp(prefix="rack_bench_")
    report = os.path.join(store, "load")
    try:
        for _ in range(args.runs):
            for n in counts:
                modules = []
                for i in range(1, n + 1):
                    modules += ["--module", serial(i) + ":13"]
                t, status, out = timed([vusb] + modules + ["--load-report", report, "--", updater, "-i", store, "-D"])
                rows = sum(1 for line in out.splitlines() if line.startswith("    5A"))
                if status != 0 or rows != n:
                    print("discover %d modules failed (status %d, %d rows):\n%s" % (n, status, rows, out))
                    return 1
                times[n].append(t)
                figures = load_report(report)
                busy[n].append(figures["busiest_thread_cpu_seconds"] / max(figures["command_seconds"], 1e-3))
    finally:
        shutil.rmtree(store, ignore_errors=True)
    print("updater -D on the emulated USB bus (process start to exit)")
    for n in counts:
        print(summary("  %2d module%s" % (n, "" if n == 1 else "s"), times[n]) +
              "   emulator's busiest thread busy %3.0f%% of the run" % (100 * statistics.median(busy[n])))
    one, many = statistics.median(times[1]), statistics.median(times[32])
    print("  32 modules take %.1f times as long as 1 (target: at most 3, and under 3 s)" % (many / one))
    return 0


def make_images(birdtool, work, count):
    loader = os.path.join(work, "loader")
    with open(loader, "wb") as f:
        f.write(os.urandom(500))
    for i in range(1, count + 1):
        s = serial(i)
        fw = os.path.join(work, "fw." + s)
        with open(fw, "wb") as f:
            f.write(os.urandom(20000))
        subprocess.run([birdtool, "-o", os.path.join(work, s + ".bird"), "--build", "2000",
                        "--version", "2.12.3", "--serial", s, "--model", "TessLoad1",
                        "--loader", "0x10000000:" + loader, "--firmware", "0x0:" + fw],
                       check=True, stdout=subprocess.DEVNULL)


def update_script(updater, work, serials):
    """A shell line that starts one update per serial and waits for all; it
    exits 1 when any of them failed."""
    parts = []
    for s in serials:
        parts.append("( %s -i %s/store -U -d %s -f %s/%s.bird >%s/out.%s 2>&1 || touch %s/failed ) &"
                     % (updater, work, s, work, s, work, s, work))
    parts.append("wait; [ ! -e %s/failed ]" % work)
    return " ".join(parts)


def updates_tcp(args, work, count):
    netns = os.path.join(TOP, "scripts", "netns.sh")
    name = "rackb%d" % os.getpid()
    vm = os.path.join(args.build, "virtual_module")
    updater = os.path.join(args.build, "updater")
    if subprocess.run(["sh", netns, "up", "--peer", name], stdout=subprocess.DEVNULL).returncode:
        print("TCP/IP: cannot make the network namespaces")
        return None
    procs = []
    try:
        for i in range(1, count + 1):
            s = serial(i)
            os.makedirs(os.path.join(work, "dump." + s), exist_ok=True)
            log = open(os.path.join(work, "vm." + s), "w")
            procs.append(subprocess.Popen(
                ["ip", "netns", "exec", name + "-peer", vm, "--discovery", "--bind", "0.0.0.0",
                 "--serial", s, "--model", "19", "--dump-dir", os.path.join(work, "dump." + s)],
                stdout=log, stderr=subprocess.STDOUT))
        time.sleep(1)
        serials = [serial(i) for i in range(1, count + 1)]
        one, many = [], []
        for _ in range(args.runs):
            for group, into in (([serials[0]], one), (serials, many)):
                t, status, out = timed(["ip", "netns", "exec", name, "sh", "-c",
                                        update_script(updater, work, group)])
                if status != 0:
                    print("TCP/IP: an update failed:\n" + out)
                    for s in group:
                        with open(os.path.join(work, "out." + s)) as f:
                            print(f.read())
                    return None
                into.append(t)
        return one, many
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        subprocess.run(["sh", netns, "down", name], stdout=subprocess.DEVNULL)


def updates_usb(args, work, count):
    # In a network namespace too: an update that misses its module on USB
    # searches the network next, which must not leave this machine.
    netns = os.path.join(TOP, "scripts", "netns.sh")
    name = "rackc%d" % os.getpid()
    if subprocess.run(["sh", netns, "up", "--peer", name], stdout=subprocess.DEVNULL).returncode:
        print("USB: cannot make the network namespaces")
        return None
    try:
        return updates_usb_in(args, work, count, name)
    finally:
        subprocess.run(["sh", netns, "down", name], stdout=subprocess.DEVNULL)


def updates_usb_in(args, work, count, name):
    vusb = os.path.join(args.build, "virtual_usb")
    updater = os.path.join(args.build, "updater")
    serials = [serial(i) for i in range(1, count + 1)]
    modules = []
    for s in serials:
        modules += ["--module", s + ":13"]
    one, many = [], []
    for _ in range(args.runs):
        for group, into in (([serials[0]], one), (serials, many)):
            # The bus with all eight modules in both cases, so that only the
            # number of updates differs; its own start is timed apart.
            script = "s=$(date +%%s.%%N); %s; e=$?; echo elapsed $(echo \"$(date +%%s.%%N) - $s\" | bc); exit $e" % (
                update_script(updater, work, group))
            t, status, out = timed(["ip", "netns", "exec", name, vusb] + modules + ["--", "sh", "-c", script])
            if status != 0:
                print("USB: an update failed (status %d):\n%s" % (status, out))
                return None
            elapsed = [float(line.split()[1]) for line in out.splitlines() if line.startswith("elapsed")]
            into.append(elapsed[0] if elapsed else t)
    return one, many


def updates(args):
    count = 8
    work = tempfile.mkdtemp(prefix="rack_bench_")
    status = 0
    try:
        make_images(os.path.join(args.build, "birdtool"), work, count)
        transports = ["tcp", "usb"] if args.transport == "both" else [args.transport]
        for transport in transports:
            if os.geteuid() != 0:
                print("%s: skipped (network namespaces need root)" % transport)
                continue
            result = (updates_tcp if transport == "tcp" else updates_usb)(args, work, count)
            if result is None:
                status = 1
                continue
            one, many = result
            label = "TCP/IP (network namespaces)" if transport == "tcp" else "emulated USB bus"
            print("updater -U, %s" % label)
            print(summary("  1 update alone", one))
            print(summary("  %d updates at once (all done)" % count, many))
            print("  %d at once take %.2f times as long as 1 alone (target: at most 2)"
                  % (count, statistics.median(many) / statistics.median(one)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


def get(args):
    work = tempfile.mkdtemp(prefix="rack_bench_")
    server = None
    try:
        dev = "40F5849A"
        os.makedirs(os.path.join(work, "catalog", "devices", dev))
        subprocess.run([os.path.join(args.build, "birdtool"), "-o",
                        os.path.join(work, "catalog", "devices", dev, "1234.bird"),
                        "--build", "1234", "--serial", dev, "--model", "Hub8",
                        "--firmware", "0x0:random:%d" % (args.megabytes * 1000000)],
                       check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(os.path.join(work, "catalog", "devices", dev, "1234.bird"))
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "sim", "update_server", "server.py"),
                                   "--catalog", os.path.join(work, "catalog")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        url = server.stdout.readline().decode().strip()
        requests = ["op=hi&rv=2&", "op=qu&sn=%s&" % dev, "op=builds&sn=%s&" % dev,
                    "bld=1234&fw=1.0.0&no_cal=false&op=bird&sn=%s&" % dev]
        tool, peer = [], []
        for _ in range(args.runs):
            store = os.path.join(work, "store")
            shutil.rmtree(store, ignore_errors=True)
            t, status, out = timed([os.path.join(args.build, "updater"), "-i", store, "-u", url,
                                    "-G", "-d", dev])
            if status != 0:
                print("updater -G failed:\n" + out)
                return 1
            tool.append(t)
            start = time.monotonic()
            for q in requests:
                subprocess.run(["curl", "-s", "-o", os.path.join(work, "curl.out"), url + "?" + q],
                               check=True)
            peer.append(time.monotonic() - start)
        print("updater -G of a %.1f MB build (the BIRD file) from the local update server" % (size / 1e6))
        print(summary("  updater -G (four requests, decode, store)", tool))
        print(summary("  curl, the same four requests", peer))
        print("  updater takes %.2f times as long as curl (target: at most 1.3)"
              % (statistics.median(tool) / statistics.median(peer)))
        return 0
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["discover", "updates", "get"])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--transport", choices=["tcp", "usb", "both"], default="both")
    parser.add_argument("--megabytes", type=int, default=48)
    args = parser.parse_args()
    return {"discover": discover, "updates": updates, "get": get}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
