"""kobu-demo --serve unix:PATH driven by kobu.serve clients: each channel gets a
0600 socket PATH.NAME even under umask 0, an input channel's client gets the
demo's bytes, bytes sent to an output channel reach its target, and the
socket files are gone when the demo ends."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))

from kobu import serve  # noqa: E402

DEMO = os.environ.get("KOBU_DEMO")


@unittest.skipUnless(DEMO, "KOBU_DEMO names kobu-demo (set by ctest)")
class DemoUnixServeTest(unittest.TestCase):
    def test_private_sockets_carry_both_ways_and_go_at_the_end(self):
        with tempfile.TemporaryDirectory() as work:
            prefix = os.path.join(work, "demo")
            command = [DEMO, "--serve", "unix:" + prefix, "--serve-wait", "2", "--quiet", "--mode", "memory",
                       "--proc", "zorin", "--channels", "1", "--outputs", "1", "--duration", "0.3",
                       "--record", os.path.join(work, "run.kob")]
            demo = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, umask=0)
            try:
                served = {}
                for line in demo.stdout:
                    if line.startswith("serving "):
                        name, where = line.split()[1], line.split()[3]
                        served[name] = where
                    if line.startswith("waiting for"):
                        break
                self.assertEqual(sorted(served), ["zorin1.in0", "zorin1.out0"])
                for name, where in served.items():
                    self.assertEqual(where, "unix:" + prefix + "." + name)
                    st = os.lstat(where[len("unix:"):])
                    self.assertTrue(stat.S_ISSOCK(st.st_mode), name)
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)
                down = b"to the target over a unix socket"
                serve.send(served["zorin1.out0"], down, timeout=30)
                with serve.connect(served["zorin1.in0"], timeout=30) as ch:
                    got = b"".join(ch)  # to the end of the session
                summary = demo.stdout.read()
                self.assertEqual(demo.wait(timeout=60), 0, summary)
            finally:
                if demo.poll() is None:
                    demo.kill()
                    demo.wait()
                demo.stdout.close()
            self.assertGreater(len(got), 0)
            self.assertIn(f"served zorin1.out0: {len(down)} bytes from clients reached the target", summary)
            self.assertEqual([f for f in os.listdir(work) if f.startswith("demo")], [], "socket files removed")


if __name__ == "__main__":
    unittest.main()
