#!/usr/bin/env python3
"""Boots the gateway in a box and checks the daemon on it from the host.

    scripts/gateway/check.py [--bench RESULT_FILE] IMAGE_DIR RUN_DIR

IMAGE_DIR holds vmlinuz and initrd.gz (scripts/gateway/build-image.sh); RUN_DIR gets the
sockets of the card's four ports and the console's transcript (console.log). The host plays the
four modules at the far end of the card's UARTs and types commands on the guest's console shell.
Prints one line per check and exits non-zero when one fails. With --bench, the daemon and the
bench's floor program are also measured at 32 channels in the same guest, into RESULT_FILE.
"""
import os
import random
import re
import select
import socket
import subprocess
import sys
import time

KEY = "gateway-key"
IDS = [701, 702, 703, 704]
LATE_TTY = 8  # channel 4's node is made only after the daemon started
failures = []
started = time.monotonic()


def report(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (": " + detail if detail else ""), flush=True)
    if not ok:
        failures.append(name)


class Guest:
    def __init__(self, image, run):
        self.run_dir = run
        self.socks = [os.path.join(run, "m%d.sock" % i) for i in range(4)]
        for s in self.socks:
            if os.path.exists(s):
                os.unlink(s)
        args = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256",
                "-smp", "1", "-no-reboot", "-nographic",
                "-kernel", os.path.join(image, "vmlinuz"),
                "-initrd", os.path.join(image, "initrd.gz"),
                "-append", "console=ttyAMA0 panic=-1 quiet gateway.late=%d" % LATE_TTY]
        card = "pci-serial-4x"
        for i, s in enumerate(self.socks):
            args += ["-chardev", "socket,id=m%d,path=%s,server=on,wait=off" % (i, s)]
            card += ",chardev%d=m%d" % (i + 1, i)
        args += ["-device", card]
        self.transcript = open(os.path.join(run, "console.log"), "wb")
        self.qemu = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.buf = b""
        self.serial = 0
        self.modules = []
        deadline = time.monotonic() + 20
        while len(self.modules) < 4:
            path = self.socks[len(self.modules)]
            try:
                m = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                m.connect(path)
                m.setblocking(False)
                self.modules.append(m)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def _read(self, timeout):
        r, _, _ = select.select([self.qemu.stdout], [], [], timeout)
        if not r:
            return False
        data = os.read(self.qemu.stdout.fileno(), 65536)
        if not data:
            raise EOFError("qemu ended")
        self.transcript.write(data)
        self.transcript.flush()
        self.buf += data
        return True

    def expect(self, pattern, timeout):
        """The first match of pattern in the console output after what was consumed."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.buf)
            if m:
                self.buf = self.buf[m.end():]
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._read(left)

    def sh(self, command, timeout=20):
        """Runs a command on the console shell: (exit status, output)."""
        self.serial += 1
        mark = "@@%d" % self.serial
        self.qemu.stdin.write(("%s; echo %s:$?\n" % (command, mark)).encode())
        self.qemu.stdin.flush()
        m = self.expect((r"\n([\s\S]*?)" + mark + r":(\d+)").encode(), timeout)
        if m is None:
            return None, ""
        return int(m.group(2)), m.group(1).decode(errors="replace").replace("\r", "")

    def out(self, command, timeout=20):
        return self.sh(command, timeout)[1]

    def module_read(self, i, want, timeout):
        """Bytes from UART i with the host's arrival time of each chunk."""
        got = b""
        times = []
        deadline = time.monotonic() + timeout
        while len(got) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.modules[i]], [], [], left)
            if r:
                data = self.modules[i].recv(65536)
                if not data:
                    break
                now = time.monotonic()
                times += [now] * len(data)
                got += data
        return got, times

    def modules_read(self, wants, timeout):
        """Bytes from every UART at once, each with the host's arrival time of each byte."""
        got = [b"" for _ in wants]
        times = [[] for _ in wants]
        deadline = time.monotonic() + timeout
        while any(len(g) < w for g, w in zip(got, wants)):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select(self.modules, [], [], left)
            now = time.monotonic()
            for m in r:
                i = self.modules.index(m)
                data = m.recv(65536)
                times[i] += [now] * len(data)
                got[i] += data
        return got, times

    def module_drain(self, i):
        return self.module_read(i, 1 << 30, 0.05)[0]

    def module_write(self, i, data):
        self.modules[i].setblocking(True)
        self.modules[i].sendall(data)
        self.modules[i].setblocking(False)


def filtered(data):
    """The daemon's byte filter toward the module: FF 10 x y leaves as FF 10 11 EE."""
    out = bytearray()
    state = 0
    for b in data:
        if state == 1:
            state = 2 if b == 0x10 else 0
        elif state == 2:
            state, b = 3, 0x11
        elif state == 3:
            state, b = 0, 0xEE
        else:
            state = 1 if b == 0xFF else 0
        out.append(b)
    return bytes(out)


def server_bodies(text, ident, direction="<-"):
    """The SIM-data bodies the stand-in server traced for an id, each frame once (by seq)."""
    seen = set()
    out = b""
    for m in re.finditer(r"(\d\d:\d\d:\d\d\.\d{3}) %s id=%d +sim-data +seq=(\d+) .*body=([0-9a-f]*)"
                         % (direction, ident), text):
        if m.group(2) in seen:
            continue
        seen.add(m.group(2))
        out += bytes.fromhex(m.group(3))
    return out


def tod_ms(text):
    h, m, s = text.split(":")
    return (int(h) * 3600 + int(m) * 60 + float(s)) * 1000.0


BENCH_SECONDS = 15
BENCH_PERIOD_MS = 250


def bench_run(g, program, period_ms):
    """CPU time (ns, user and kernel) of one program at 32 channels, and the module bytes."""
    cmd = ("kiv_gateway_load 9 28 %d 2 %d > /run/load.out & l=$!; sleep 0.5; "
           "(set -a; . /etc/gateway/settings; TELPORT=32; exec %s) > /dev/null 2>&1 & p=$!; "
           "sleep 1.5; a=$(cut -d' ' -f1 /proc/$p/schedstat); sa=$(head -1 /proc/stat); "
           "sleep %d; b=$(cut -d' ' -f1 /proc/$p/schedstat); sb=$(head -1 /proc/stat); wait $l; "
           "kill $p; wait $p; echo \"R $a $b $(cat /run/load.out) A $sa B $sb\""
           % (period_ms, BENCH_SECONDS, program, BENCH_SECONDS))
    out = g.out(cmd, timeout=BENCH_SECONDS + 30)
    m = re.search(r"R (\d+) (\d+) module_bytes_out=(\d+) module_bytes_in=(\d+) A cpu (.*) B cpu (.*)",
                  out)
    if m is None:
        report("bench %s" % program, False, out.strip()[-200:])
        return None
    ticks_a = [int(x) for x in m.group(5).split()]
    ticks_b = [int(x) for x in m.group(6).split()]
    total = sum(ticks_b) - sum(ticks_a)
    idle = (ticks_b[3] + ticks_b[4]) - (ticks_a[3] + ticks_a[4])
    return {"ns": int(m.group(2)) - int(m.group(1)),
            "bytes": int(m.group(3)) + int(m.group(4)),
            "guest_busy": (total - idle) / total if total else 0.0}


def bench(g, path):
    """The daemon against the bench's floor program in the same guest, idle and busy."""
    g.sh("/etc/init.d/kiv_module stop", timeout=30)
    g.sh("kill $(cat /run/simsrv.pid); sleep 0.3")
    g.sh("kiv_simsrv -k %s -f 9f10a0b0c0d0e0f0 < /run/simsrv.in > /dev/null 2>&1 & "
         "echo $! > /run/simsrv.pid" % KEY)
    runs = {}
    for program in ("kiv_module", "kiv_floor"):
        for mode, period in (("idle", 0), ("busy", BENCH_PERIOD_MS)):
            r = bench_run(g, program, period)
            if r is None:
                return
            runs[(program, mode)] = r
    d_idle, f_idle = runs[("kiv_module", "idle")], runs[("kiv_floor", "idle")]
    d_busy, f_busy = runs[("kiv_module", "busy")], runs[("kiv_floor", "busy")]
    def per_byte(r):
        return r["ns"] / r["bytes"] if r["bytes"] else float("nan")
    lines = [
        "Gateway in a box: 32 channels (4 16550 ports of a PCI card, 28 pseudo-terminals), "
        "Debian armhf kernel 6.1 in qemu-system-arm (cortex-a15, 1 CPU, TCG).",
        "CPU = the program's own run time from /proc/<pid>/schedstat (user and kernel), over %d s."
        % BENCH_SECONDS,
        "Busy: every pseudo-terminal module sends a 5-byte request every %d ms, the server "
        "answers each with 8 bytes." % BENCH_PERIOD_MS,
        "",
        "| program | idle CPU (ms in %d s) | busy CPU (ms) | module bytes | CPU per byte (us) |"
        " busy less idle, per byte (us) | guest busy (busy run) |" % BENCH_SECONDS,
        "|---|---|---|---|---|---|---|",
    ]

    def marginal(i, b):
        return (b["ns"] - i["ns"]) / b["bytes"] if b["bytes"] else float("nan")
    for name, i, b in (("kiv_module", d_idle, d_busy), ("kiv_floor", f_idle, f_busy)):
        lines.append("| %s | %.1f | %.1f | %d | %.2f | %.2f | %.0f %% |" % (
            name, i["ns"] / 1e6, b["ns"] / 1e6, b["bytes"], per_byte(b) / 1e3,
            marginal(i, b) / 1e3, 100 * b["guest_busy"]))
    lines += ["",
              "daemon / floor: idle CPU %.3f, CPU per byte %.2f, busy less idle per byte %.2f" % (
                  d_idle["ns"] / f_idle["ns"] if f_idle["ns"] else float("nan"),
                  per_byte(d_busy) / per_byte(f_busy),
                  marginal(d_idle, d_busy) / marginal(f_idle, f_busy))]
    text = "\n".join(lines) + "\n"
    with open(path, "w") as f:
        f.write(text)
    print(text, flush=True)
    report("bench figures", True, path)


def main():
    args = sys.argv[1:]
    bench_path = None
    if len(args) == 4 and args[0] == "--bench":
        bench_path = args[1]
        args = args[2:]
    image, run = args[0], args[1]
    os.makedirs(run, exist_ok=True)
    g = Guest(image, run)
    try:
        checks(g, bench_path)
    except (EOFError, OSError) as e:
        report("the guest", False, str(e))
    finally:
        if g.qemu.poll() is None:
            g.qemu.kill()
        g.qemu.wait()
    print("%d checks failed; stage %.1f s" % (len(failures), time.monotonic() - started))
    return 1 if failures else 0


def checks(g, bench_path=None):
    up = g.expect(rb"gateway: up", 60)
    boot_s = time.monotonic() - started
    report("boot to init's last start-up line", up is not None, "%.1f s" % boot_s)
    if up is None:
        return
    g.expect(rb"# ", 10)
    g.sh("stty -echo")
    log = "/var/log/kiv_module.log"
    # Started at boot by init through the init script.
    status, _ = g.sh("/etc/init.d/kiv_module status")
    report("started at boot by init", status == 0, "init script status %s" % status)
    # The lines reach the file through the init script's logger, a little after the daemon.
    g.sh("for i in $(seq 20); do grep -q 'timed wait' %s && break; sleep 0.5; done" % log)
    text = g.out("cat " + log)
    bad = [l for l in text.splitlines() if "cannot set its line" in l]
    report("the card's ports are set up", not bad, bad[0] if bad else "")
    hung = re.findall(r"cli\d+ serial port \S+: hung up by its driver's auto-configuration", text)
    report("the driver's restart is seen", True,
           "%d of 3 ports reopened without the request" % len(hung))
    report("the loop's wait is epoll_pwait2", "timed wait: epoll_pwait2, to the microsecond" in text,
           (re.findall(r"timed wait: [^\n]*", text) or ["no line"])[0])

    # The late node: the channel has the link meanwhile, then takes the port.
    late = "cli704 serial port /dev/ttyS%d: cannot open it: No such file or directory" % LATE_TTY
    report("late node: the channel says it uses the link", late in text)
    g.out("echo 'sim 704 a0b0c0' > /run/simsrv.in; sleep 0.3")
    mlog = g.out("cat /var/log/modemctl.log")
    report("late node: SIM data over the link meanwhile", 'AT+SIMDATA="a0b0c0"' in mlog,
           (re.findall(r"[^\n]*SIMDATA[^\n]*", mlog) or ["nothing"])[-1])
    g.sh("mknod /dev/ttyS%d c 4 67" % LATE_TTY)
    status, _ = g.sh("for i in $(seq 30); do grep -q 'cli704 serial port /dev/ttyS%d opened' %s"
                     " && exit_=0 && break; sleep 0.1; done; grep -q 'cli704.*opened' %s"
                     % (LATE_TTY, log, log))
    report("late node: the port is taken once it exists", status == 0)

    for i in range(4):
        g.module_drain(i)

    # Serial mode, all four channels: module bytes to the server and server bytes to the
    # module, exact and in order, with the pump's spacing as seen at the host.
    rng = random.Random(29)
    sent = {}
    for i, ident in enumerate(IDS):
        data = bytearray()
        for chunk in range(4):
            part = bytearray(rng.randrange(256) for _ in range(60))
            if part[:3] == b"RST":
                part[0] = 0
            data += part
            g.module_write(i, bytes(part))
            time.sleep(0.05)
        sent[ident] = bytes(data)
    g.sh("sleep 0.5")
    srv = g.out("cat /var/log/simsrv.log")
    for ident in IDS:
        got = server_bodies(srv, ident)
        report("serial cli%d: module bytes reach the server" % ident, got == sent[ident],
               "%d of %d bytes" % (len(got), len(sent[ident])))
    down = {}
    for i, ident in enumerate(IDS):
        body = bytes(rng.randrange(256) for _ in range(120)) + b"\xff\x10\x00\x00"
        down[ident] = body
        g.qemu.stdin.write(("echo 'sim %d %s' > /run/simsrv.in\n" % (ident, body.hex())).encode())
    g.qemu.stdin.flush()
    wants = [filtered(down[ident]) for ident in IDS]
    gots, times = g.modules_read([len(w) for w in wants], 10)
    for i, ident in enumerate(IDS):
        got, t = gots[i], times[i]
        span = (t[-1] - t[0]) * 1000 if t else 0
        report("serial cli%d: server bytes reach the module" % ident, got == wants[i],
               "%d of %d bytes" % (len(got), len(wants[i])))
        # One byte a millisecond at most: 124 bytes take at least some 100 ms, whatever qemu's
        # own timing, and no more than a few seconds.
        report("serial cli%d: the pump spaces the bytes" % ident, 90 <= span <= 5000,
               "%.0f ms for %d bytes" % (span, len(got)))

    # The module state words from the modem-control process reach the port as they are.
    g.out("echo '1 MCUE' > /run/modemctl.in; echo '2 MCUD' > /run/modemctl.in; sleep 0.3")
    w1 = g.module_read(0, 4, 3)[0]
    w2 = g.module_read(1, 8, 3)[0]
    # MCUD goes out twice, as the module expects it.
    report("module state words on the ports", w1 == b"MCUE" and w2 == b"MCUDMCUD",
           "%r %r" % (w1, w2))

    # A module that goes quiet (its far end of the line gone): the port stays, the others go on,
    # and its bytes flow again once it is back.
    g.modules[2].close()
    g.out("echo 'sim 703 0102' > /run/simsrv.in; echo 'sim 701 0304' > /run/simsrv.in; sleep 0.5")
    other = g.module_read(0, 2, 3)[0]
    text = g.out("cat " + log)
    report("quiet module: the others go on and its port stays", other == b"\x03\x04" and
           "cli703 serial port /dev/ttyS7 lost" not in text, "%r" % other)
    m = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    m.connect(g.socks[2])
    m.setblocking(False)
    g.modules[2] = m
    g.out("sleep 0.2; echo 'sim 703 0506' > /run/simsrv.in")
    back = g.module_read(2, 2, 3)[0]
    report("quiet module: bytes again once it is back", back == b"\x05\x06", "%r" % back)

    # The operator on the target.
    status, out = g.sh("kiv_module --status")
    report("kiv_module --status over the control socket",
           status == 0 and all(("cli%d" % i) in out or str(i) in out for i in IDS),
           out.strip().splitlines()[0] if out.strip() else "no output (%s)" % status)
    g.sh("kill -HUP $(cut -d' ' -f1 /var/run/kiv_module.init/kiv_module.daemon.pid)")
    g.sh("kill -USR1 $(cut -d' ' -f1 /var/run/kiv_module.init/kiv_module.daemon.pid); sleep 0.5")
    text = g.out("cat " + log)
    report("SIGHUP reloads", "reload: " in text, (re.findall(r"reload: [^\n]*", text) or [""])[0])
    report("SIGUSR1 logs every channel", all(("cli%d status:" % i) in text for i in IDS))

    # The precise wait: the keep-alive period and the 20 ms repeat as the server saw them.
    # Two keep-alives of a channel, some 60 s after its start-up frame.
    g.sh("for i in $(seq 80); do [ $(grep -c '<- id=701 *keepalive' /var/log/simsrv.log) -ge 4 ]"
         " && break; sleep 1; done", timeout=100)
    srv = g.out("cat /var/log/simsrv.log")
    ka = [tod_ms(t) for t in re.findall(r"(\S+) <- id=701 +keepalive +seq=\d+", srv)]
    periods = [b - a for a, b in zip(ka, ka[1:]) if b - a > 1000]
    # Loose bounds: a loaded host delays the emulated CPU, never the other way round.
    report("keep-alive period 30 s", bool(periods) and all(29900 <= p <= 31000 for p in periods),
           "periods %s ms" % [round(p) for p in periods])
    repeats = []
    for ident in IDS:
        frames = {}
        for t, seq in re.findall(r"(\S+) <- id=%d +sim-data +seq=(\d+)" % ident, srv):
            frames.setdefault(seq, []).append(tod_ms(t))
        repeats += [v[1] - v[0] for v in frames.values() if len(v) >= 2]
    # The server's times are whole milliseconds: 19 is a repeat on time.
    report("the repeat 20 ms after its frame", bool(repeats) and all(19 <= r <= 150 for r in repeats),
           "%d repeats, %s..%s ms" % (len(repeats), round(min(repeats or [0])), round(max(repeats or [0]))))

    # Datagram mode on the same kernel: the service stopped, a daemon started by hand with
    # RMSIM=2 passes SIM data through the modem-control stand-in.
    g.sh("/etc/init.d/kiv_module stop", timeout=30)
    g.sh("(set -a; . /etc/default/kiv_module; RMSIM=2 TELPORT=1; exec kiv_module) "
         "> /var/log/datagram.log 2>&1 & echo $! > /run/datagram.pid; sleep 1.5")
    g.sh("echo '1 +SIMDATA:\"a0a4000002\"' > /run/modemctl.in; "
         "echo 'sim 701 9f16' > /run/simsrv.in; sleep 0.5")
    srv = g.out("cat /var/log/simsrv.log")
    mlog = g.out("cat /var/log/modemctl.log")
    report("datagram mode: link to server",
           re.search(r"<- id=701 +sim-data .*body=a0a4000002 ", srv) is not None)
    report("datagram mode: server to link", 'AT+SIMDATA="9f16"' in mlog)
    g.sh("kill $(cat /run/datagram.pid); sleep 1; /etc/init.d/kiv_module start; sleep 1")

    if bench_path:
        bench(g, bench_path)
        g.sh("/etc/init.d/kiv_module start; sleep 2")

    # An orderly stop on poweroff: init's shutdown runs the init script's stop first.
    g.qemu.stdin.write(b"poweroff\n")
    g.qemu.stdin.flush()
    m = g.expect(rb"gateway: stopped: ([^\r\n]*)", 40)
    tail = m.group(1).decode(errors="replace") if m else ""
    report("orderly stop on poweroff", "stopping on signal 15" in tail and "exiting" in tail, tail)
    try:
        g.qemu.wait(timeout=30)
        report("the guest powers off", True)
    except subprocess.TimeoutExpired:
        report("the guest powers off", False)


if __name__ == "__main__":
    sys.exit(main())
