"""A private mosquitto broker for tests, on a free loopback port with its own config in a temporary directory, and a
small threaded paho subscriber.

    with Broker(persistence=True) as broker:
        url = broker.url("lab")          # mqtt://127.0.0.1:PORT/lab
        ...
        broker.restart()                 # same port, same persistence directory

The broker is ended by its PID: by close() or stop() (or the with block), and by an atexit hook for any broker a
failing test left running. restart() stops it with SIGTERM, so that it writes its persistence database, and starts
it again; kill() ends it with SIGKILL, as a crash would. Broker(directory) puts the config (and the log) into a
directory the caller owns and removes.
"""

import atexit
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from loopback import free_port, listening  # noqa: F401 (offered to the tests with the broker)

MOSQUITTO = "/usr/sbin/mosquitto"

_running = set()


def _end_all():
    for broker in list(_running):
        broker.close()


atexit.register(_end_all)


class BrokerError(RuntimeError):
    """The broker did not start; its log is in the text."""


class Broker:
    def __init__(self, directory=None, persistence=False, config=(), port=None):
        """config: extra lines for mosquitto.conf ("{dir}" in them becomes the broker's directory)."""
        self.own_dir = directory is None
        self.dir = tempfile.mkdtemp(prefix="kobu-broker-") if directory is None else directory
        self.port = port or free_port()
        self.persistence_dir = os.path.join(self.dir, "db") if persistence else None
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None
        lines = [
            # Started as root, mosquitto would become the user "mosquitto", who cannot use this directory.
            f"user {pwd.getpwuid(os.getuid()).pw_name}",
            f"listener {self.port} 127.0.0.1",
            "allow_anonymous true",
            # A subscriber that falls behind must not lose QoS 1 messages to the per-client queue limit.
            "max_queued_messages 0",
            f"log_dest file {self.log_path}",
            "log_type error",
            "log_type warning",
            "log_type notice",
        ]
        if self.persistence_dir:
            os.makedirs(self.persistence_dir, exist_ok=True)
            lines += ["persistence true", f"persistence_location {self.persistence_dir}/", "autosave_interval 0"]
        lines += [line.replace("{dir}", self.dir) for line in config]
        self.config_path = os.path.join(self.dir, "mosquitto.conf")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def url(self, prefix, scheme="mqtt"):
        return f"{scheme}://127.0.0.1:{self.port}/{prefix}"

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, timeout=10.0):
        """Starts mosquitto and waits until its port accepts; BrokerError when it does not."""
        if self.proc is not None and self.proc.poll() is None:
            return
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config_path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _running.add(self)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace")
                self.proc = None
                raise BrokerError(f"mosquitto ended at start: {err}{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop(sig=signal.SIGKILL)
                raise BrokerError(f"mosquitto did not accept on port {self.port}: {self.log()}")
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Ends the broker by its PID (SIGTERM first: it saves its persistence; SIGKILL if it lingers)."""
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.poll() is None:
            os.kill(proc.pid, sig)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        proc.stderr.close()

    def kill(self):
        """Ends the broker with SIGKILL: what it did not save is gone."""
        self.stop(sig=signal.SIGKILL)

    def restart(self):
        """Stops the broker cleanly and starts it again on the same port with the same persistence."""
        self.stop()
        self.start()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def close(self):
        self.stop()
        _running.discard(self)
        if self.dir and self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Subscriber:
    """An MQTT 5 client that subscribes to a filter and keeps (topic, payload, seq, retained) of each message."""

    def __init__(self, port, topic_filter, client_id="tool-test"):
        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        import paho.mqtt.client as mqtt
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.on_message = self._message
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(topic_filter, qos=1)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            raise RuntimeError("no SUBACK")

    def _message(self, client, userdata, msg):
        seq = None
        for name, value in getattr(msg.properties, "UserProperty", []) or []:
            if name == "seq":
                seq = int(value)
        with self.lock:
            self.messages.append((msg.topic, bytes(msg.payload), seq, bool(msg.retain)))

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def wait_for(self, predicate, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()
