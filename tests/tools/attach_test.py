"""kobu-attach against the example firmware under a real QEMU: piped, recorded, served, in a tmux terminal, and its errors.

Usage: attach_test.py KOBU_ATTACH KOBU_LOG FIRMWARE_ELF QEMU
Every QEMU, tmux server and tool process is ended by its PID, also when a test fails.
Exits 77 (skipped) when the firmware or QEMU is missing.
"""

import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from kobu import record, serve  # noqa: E402

sys.path.insert(0, HERE)
from loopback import free_port, listening  # noqa: E402
try:  # paho-mqtt is Debian's (python3-paho-mqtt): CTest runs the publishing test with /usr/bin/python3
    from mqtt_broker import Broker, Subscriber  # noqa: E402
    HAVE_PAHO = True
except ImportError:
    HAVE_PAHO = False

ATTACH = LOG = ELF = QEMU = None


class Qemu:
    """The example firmware under QEMU with its GDB stub on a loopback port."""

    def __init__(self, halted=False, port=None):
        self.port = port or free_port()
        args = [QEMU, "-M", "mps2-an385", "-cpu", "cortex-m3", "-kernel", ELF, "-display", "none",
                "-monitor", "none", "-serial", "null", "-gdb", "tcp:127.0.0.1:%d" % self.port]
        if halted:
            args.append("-S")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not listening(self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("QEMU did not start its GDB stub")
            time.sleep(0.02)
        self.address = "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def attach(*args, stdin=None, timeout=60):
    return subprocess.run([ATTACH, *args], input=stdin, capture_output=True, timeout=timeout)


def plain_lines(out):
    """(channel, time_ns, text) of each piped line."""
    rows = []
    for line in out.decode().splitlines():
        name, stamp, _, rest = line.partition(" ")[0], line.split(" ")[1], None, line.split(" ", 2)[2] if line.count(" ") >= 2 else ""
        sec, ns = stamp.split(".")
        rows.append((name, int(sec) * 1000000000 + int(ns), rest))
    return rows


def u32s(hex_payloads):
    data = b"".join(bytes.fromhex(h) for h in hex_payloads)
    return list(struct.unpack("<%dI" % (len(data) // 4), data))


def summary_count(err, name):
    m = re.search(r"^\s+%s\s+\S+\s+\S+\s+(\d+)\s+(\d+)$" % re.escape(name), err, re.M)
    return (int(m.group(1)), int(m.group(2))) if m else None


class Work(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.cleanups = []

    def tearDown(self):
        for undo in reversed(self.cleanups):
            undo()
        shutil.rmtree(self.dir, ignore_errors=True)

    def qemu(self, **kw):
        q = Qemu(**kw)
        self.cleanups.append(q.stop)
        return q

    def popen(self, args, **kw):
        p = subprocess.Popen([ATTACH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

        def end():
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
            p.communicate()
        self.cleanups.append(end)
        return p

    def path(self, name):
        return os.path.join(self.dir, name)


class PipedAttach(Work):
    def test_attach_records_shows_echoes_and_detaches_leaving_the_target_running(self):
        q = self.qemu(halted=True)  # attach must resume a target found halted
        rec = self.path("first.kob")
        r = attach("--gdb", q.address, "--elf", ELF, "--record", rec, "--duration", "3", "--input", "echo-in",
                   stdin=b"hello\nworld!\n")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        rows = plain_lines(r.stdout)
        # Text lines in order, from the first, each with a time that never goes back.
        ticks = [t for n, _, t in rows if n == "log"]
        self.assertGreater(len(ticks), 10)
        self.assertEqual(ticks, ["tick %d" % i for i in range(len(ticks))])
        times = [ns for _, ns, _ in rows]
        self.assertEqual(times, sorted(times))
        self.assertLess(abs(times[-1] / 1e9 - time.time()), 60)
        # Binary channels byte-exact: the counter counts on, the sine follows its table.
        counter = [t for n, _, t in rows if n == "counter"]
        values = u32s(counter)
        self.assertEqual(values, list(range(len(values))))
        self.assertEqual(summary_count(err, "counter"), (len(counter), 4 * len(values)))
        sine_bytes = b"".join(bytes.fromhex(t) for n, _, t in rows if n == "sine")
        sine = struct.unpack("<%dh" % (len(sine_bytes) // 2), sine_bytes)
        self.assertEqual(list(sine), [round(32767 * math.sin(2 * math.pi * (k % 256) / 256)) for k in range(len(sine))])
        # Standard input reached the firmware and came back on "echo".
        echoes = [bytes.fromhex(t) for n, _, t in rows if n == "echo"]
        self.assertEqual(echoes, [b"hello", b"world!"])
        self.assertIn("input: 2 lines, 11 bytes sent to echo-in", err)
        self.assertIn("losses: 0 reported by the server, 0 dropped by the target", err)
        # The record passes kobu-log check and holds exactly what was shown, with the shown times.
        check = subprocess.run([LOG, "check", rec], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        recorded = list(record.read_messages(rec))
        shown = [(n, t) for n, _, t in rows]
        self.assertEqual(len(recorded), len(shown))
        names = {}
        for m, (name, text) in zip(recorded, shown):
            names.setdefault(m.channel, name)
            self.assertEqual(names[m.channel], name)
            self.assertEqual(m.payload.decode() if name == "log" else m.payload.hex(),
                             text + "\n" if name == "log" else text)
        self.assertEqual([m.time_ns for m in recorded], times)
        entries = record.read_index(rec)
        self.assertEqual([o for o, _ in entries], [m.offset for m in recorded])
        # Detach left it running: a second attach goes on where the first stopped.
        r2 = attach("--gdb", q.address, "--elf", ELF, "--duration", "1.5")
        self.assertEqual(r2.returncode, 0, r2.stderr.decode())
        rows2 = plain_lines(r2.stdout)
        values2 = u32s([t for n, _, t in rows2 if n == "counter"])
        self.assertEqual(values2[0], values[-1] + 1)
        self.assertEqual(values2, list(range(values2[0], values2[0] + len(values2))))
        ticks2 = [t for n, _, t in rows2 if n == "log"]
        self.assertEqual(ticks2[0], "tick %d" % len(ticks))

    def test_a_reset_is_reported_and_the_new_run_is_shown(self):
        q = self.qemu()
        r = attach("--gdb", q.address, "--elf", ELF, "--duration", "3", "--input", "echo-in", stdin=b"!reset\n")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertIn("the target was reset (boot count 2)", err)
        self.assertIn("1 resets", err)
        ticks = [t for n, _, t in plain_lines(r.stdout) if n == "log"]
        self.assertEqual(ticks.count("tick 0"), 2, ticks)

    def test_mailbox_only_target_every_message_shown_and_recorded(self):
        q = self.qemu()
        # Make the firmware use its mailbox (the block's active transport word), then
        # attach to the three mailbox words alone, as to a firmware without a block.
        r = attach("--gdb", q.address, "--elf", ELF, "--write", "kobu_cb+44=2", "--duration", "0.3")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        rec = self.path("mb.kob")
        r = attach("--gdb", q.address, "--elf", ELF, "--mailbox", "kobu_cb+64,kobu_cb+68,kobu_cb+72",
                   "--record", rec, "--duration", "2")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertIn("target mailbox only", err)
        rows = plain_lines(r.stdout)
        by = {}
        for n, _, t in rows:
            self.assertRegex(n, r"^chan-0x[0-9a-f]{8}$")
            by.setdefault(n, []).append(t)
        texts = [b"".join(bytes.fromhex(t) for t in v) for v in by.values()]
        log = [t for t in texts if t.startswith(b"tick")]
        self.assertEqual(len(log), 1)
        lines = log[0].replace(b"\0", b"").decode().splitlines()  # mailbox messages come padded to words
        first = int(lines[0].split()[1])
        self.assertEqual(lines, ["tick %d" % i for i in range(first, first + len(lines))])
        recorded = list(record.read_messages(rec))
        self.assertEqual([m.payload.hex() for m in recorded], [t for _, _, t in rows])
        self.assertEqual(subprocess.run([LOG, "check", rec], capture_output=True).returncode, 0)

    def test_a_served_channel_reaches_a_python_client(self):
        q = self.qemu()
        p = self.popen(["--gdb", q.address, "--elf", ELF, "--serve", "0", "--duration", "4"])
        ports = {}
        while "log" not in ports:
            line = p.stderr.readline().decode()
            self.assertTrue(line, "kobu-attach ended before serving")
            m = re.match(r"serving (\S+) \(.*\) on 127\.0\.0\.1:(\d+)", line)
            if m:
                ports[m.group(1)] = int(m.group(2))
        with serve.connect(ports["log"], framed=False) as ch:
            got = ch.read_exactly(32).decode()
        self.assertRegex(got, r"tick \d+\ntick \d+\n")
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err.decode())

    def test_a_channel_served_on_a_unix_socket_is_this_users_only(self):
        q = self.qemu()
        base = self.path("served")
        p = self.popen(["--gdb", q.address, "--elf", ELF, "--serve", "unix:" + base, "--duration", "4"])
        paths = {}
        while "log" not in paths:
            line = p.stderr.readline().decode()
            self.assertTrue(line, "kobu-attach ended before serving")
            m = re.match(r"serving (\S+) \(.*\) on unix:(\S+)", line)
            if m:
                paths[m.group(1)] = m.group(2)
        self.assertEqual(paths["log"], base + ".log")
        self.assertEqual(os.stat(paths["log"]).st_mode & 0o777, 0o600)
        with serve.connect("unix:" + paths["log"], framed=False) as ch:
            got = ch.read_exactly(32).decode()
        self.assertRegex(got, r"tick \d+\ntick \d+\n")
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err.decode())
        self.assertFalse(os.path.exists(paths["log"]), "the socket file stayed behind")


@unittest.skipUnless(HAVE_PAHO, "needs paho-mqtt (Debian's python3-paho-mqtt)")
class PublishedAttach(Work):
    def test_channels_reach_a_subscriber_and_to_target_bytes_the_firmware(self):
        q = self.qemu()
        broker = Broker(self.dir)
        self.cleanups.append(broker.stop)
        sub = Subscriber(broker.port, "lab/#", client_id="attach-test")
        self.cleanups.append(sub.stop)
        p = self.popen(["--gdb", q.address, "--elf", ELF, "--publish", "mqtt://127.0.0.1:%d/lab" % broker.port,
                        "--board", "rig", "--mqtt-raw", "--duration", "4"])
        topics = {}
        while not {"echo-in", "echo", "counter"} <= set(topics):
            line = p.stderr.readline().decode()
            self.assertTrue(line, "kobu-attach ended before publishing")
            m = re.match(r"publishing (\S+) \((.*)\) on (\S+)", line)
            if m:
                topics[m.group(1)] = m.group(3)
        self.assertEqual(topics["counter"], "lab/rig/1/counter")
        self.assertEqual(topics["echo-in"], "lab/rig/1/echo-in/to-target")
        # The bridge publishes an output channel's info after subscribing to it: once the info is
        # here, what is sent to the channel is routed to the bridge.
        self.assertTrue(sub.wait_for(lambda: sub.on("lab/rig/1/echo-in/info")))
        sub.publish(topics["echo-in"], b"hello over mqtt")
        out, err = p.communicate(timeout=30)
        err = err.decode()
        self.assertEqual(p.returncode, 0, err)
        # The counter counts on in raw messages with seqs 1..N, each as the firmware sent it.
        got = sub.on(topics["counter"])
        self.assertGreater(len(got), 10)
        self.assertEqual([s for _, _, s, _ in got], list(range(1, len(got) + 1)))
        values = list(struct.unpack("<%dI" % (sum(len(x) for _, x, _, _ in got) // 4), b"".join(x for _, x, _, _ in got)))
        self.assertEqual(values, list(range(values[0], values[0] + len(values))))
        self.assertIn("published counter: %d messages, %d acknowledged by the broker" % (len(got), len(got)), err)
        # What the harness published to echo-in reached the firmware and came back on echo.
        self.assertTrue(sub.wait_for(lambda: any(x == b"hello over mqtt" for _, x, _, _ in sub.on(topics["echo"]))))
        self.assertEqual([x for _, x, _, _ in sub.on("lab/rig/status")], [b"online", b"gone"])

    def test_a_broker_that_is_not_there_is_exit_code_11(self):
        q = self.qemu()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        r = attach("--gdb", q.address, "--elf", ELF, "--publish", "mqtt://127.0.0.1:%d/lab" % port, "--duration", "1")
        self.assertEqual(r.returncode, 11, r.stderr.decode())
        self.assertIn("cannot connect to 127.0.0.1:%d" % port, r.stderr.decode())
        r = attach("--gdb", q.address, "--elf", ELF, "--publish", "mqtt://127.0.0.1/lab/#", "--duration", "1")
        self.assertEqual(r.returncode, 2, r.stderr.decode())


class Errors(Work):
    def test_each_failure_has_its_message_and_exit_code(self):
        q = self.qemu()

        def not_gdb(listener):
            conn, _ = listener.accept()
            conn.sendall(b"SSH-2.0-something\r\n")
            time.sleep(0.2)
            conn.close()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.cleanups.append(listener.close)
        threading.Thread(target=not_gdb, args=(listener,), daemon=True).start()
        cases = [
            (["--gdb", "127.0.0.1:%d" % free_port(), "--elf", ELF], 3, "nothing listens at the address"),
            (["--gdb", "127.0.0.1:%d" % listener.getsockname()[1], "--elf", ELF], 4, "not a GDB server"),
            (["--gdb", q.address, "--scan", "0x20000000:0x100", "--timeout", "300"], 5, "no control block found"),
            (["--gdb", q.address, "--elf", ELF, "--record", self.path("no/such/dir/r.kob")], 8,
             "the record file %s cannot be written" % self.path("no/such/dir/r.kob")),
            (["--gdb", q.address, "--elf", ELF, "--record", "x.kob", "--mode", "memory"], 2, "needs file mode"),
            (["--gdb", q.address], 2, "--elf FIRMWARE or --scan"),
        ]
        for args, code, text in cases:
            r = attach(*args, "--duration", "0.5")
            err = r.stderr.decode()
            self.assertEqual(r.returncode, code, (args, err))
            self.assertIn(text, err, args)
            self.assertEqual(len([l for l in err.splitlines() if l.startswith("kobu-attach:")]), 1, err)
        # A control block of another version: make the firmware's block claim version 2.
        r = attach("--gdb", q.address, "--elf", ELF, "--write", "kobu_cb+16=2", "--duration", "0.3")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        r = attach("--gdb", q.address, "--elf", ELF, "--timeout", "300")
        self.assertEqual(r.returncode, 6, r.stderr.decode())
        self.assertIn("the control block is of another version", r.stderr.decode())

    def test_a_target_that_stops_answering(self):
        q = self.qemu()
        p = self.popen(["--gdb", q.address, "--elf", ELF, "--timeout", "500"])
        self.assertIn(b"attached to", p.stderr.readline())
        os.kill(q.proc.pid, signal.SIGSTOP)
        self.cleanups.append(lambda: os.kill(q.proc.pid, signal.SIGCONT) if q.proc.poll() is None else None)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 7, err.decode())
        self.assertIn("the target stopped answering", err.decode())

    def test_a_dropped_connection_ends_or_with_reconnect_attaches_again(self):
        q = self.qemu()
        p = self.popen(["--gdb", q.address, "--elf", ELF])
        self.assertIn(b"attached to", p.stderr.readline())
        q.stop()
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 9, err.decode())
        self.assertIn("the connection to the GDB server dropped", err.decode())

        q = self.qemu()
        rec = self.path("again.kob")
        p = self.popen(["--gdb", q.address, "--elf", ELF, "--reconnect", "--record", rec, "--duration", "6"])
        self.assertIn(b"attached to", p.stderr.readline())
        time.sleep(1)
        q.stop()
        self.qemu(port=q.port)
        out, err = p.communicate(timeout=60)
        err = err.decode()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("attached again to", err)
        self.assertIn("1 reconnects", err)
        ticks = [t for n, _, t in plain_lines(out) if n == "log"]
        self.assertEqual(ticks.count("tick 0"), 2, ticks)  # both runs, the second after the first
        self.assertEqual(subprocess.run([LOG, "check", rec], capture_output=True).returncode, 0)
        self.assertEqual(len(list(record.read_messages(rec))), len(plain_lines(out)))


class Terminal(Work):
    """The live display in a real terminal: tmux runs it, send-keys types, capture-pane reads."""

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, timeout=20)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "attach").stdout.decode()

    def wait_for(self, pattern, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.screen()
            if re.search(pattern, text, re.M):
                return text
            time.sleep(0.2)
        self.fail("no %r on the screen:\n%s" % (pattern, self.screen()))

    def test_live_lines_status_input_and_ctrl_c(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed (tools/install-deps installs it)")
        q = self.qemu()
        self.socket = "kobu-attach-test-%d" % os.getpid()
        command = "%s --gdb %s --elf %s --input echo-in --channel echo::text; echo EXIT=$?; sleep 120" % (
            ATTACH, q.address, ELF)
        r = self.tmux("new-session", "-d", "-s", "attach", "-x", "120", "-y", "40", command)
        self.assertEqual(r.returncode, 0, r.stderr)
        pids = self.tmux("list-panes", "-a", "-F", "#{pid} #{pane_pid}").stdout.decode().split()

        def end():
            self.tmux("kill-server")
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        self.cleanups.append(end)
        text = self.wait_for(r"^\d\d:\d\d:\d\d\.\d{3}  log  tick 5$")
        self.assertRegex(text, r"counter\s+u32\s+\d+ msgs\s+\d+ B")
        self.assertRegex(text, r"sine\s+i16\s+\d+ msgs")
        self.assertIn("Ctrl-C detaches", text)
        # The status block stays one block at the bottom, not repeated up the screen.
        self.assertEqual(text.count("Ctrl-C detaches"), 1, text)
        self.tmux("send-keys", "-t", "attach", "hello there", "Enter")
        self.wait_for(r"^\d\d:\d\d:\d\d\.\d{3}  echo  hello there$")
        self.tmux("send-keys", "-t", "attach", "C-c")
        text = self.wait_for(r"^EXIT=\d+$")
        self.assertIn("EXIT=0", text)
        self.assertIn("detached (interrupted)", text)
        self.assertIn("input: 1 lines, 11 bytes sent to echo-in", text)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__)
        sys.exit(2)
    ATTACH, LOG, ELF, QEMU = sys.argv[1:5]
    if not os.path.exists(ELF) or not QEMU or not os.path.exists(QEMU):
        print("skipped: the example firmware or qemu-system-arm is missing")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[5:]])
