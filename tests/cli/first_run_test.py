#!/usr/bin/env python3
"""The first five minutes: `make run`'s start script (scripts/run_web) on a vault without an owner,
with and without a terminal, and the one line `tessalin serve` writes when a person starts it on a
terminal.

Usage: first_run_test.py <tessalin program> <source folder>

Every server is on 127.0.0.1 with a port the system chooses; every wait has a deadline.
"""

import json
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.request

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
SOURCE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
RUN_WEB = os.path.join(SOURCE, "scripts", "run_web")
DEADLINE = 60.0
START_LINE = re.compile(rb"TSL interface: http://127\.0\.0\.1:(\d+)\r?\n")


def status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/auth/status", timeout=10) as answer:
        return answer.status, json.loads(answer.read())


class Output:
    """What a child writes on one descriptor, read as it comes, waited for with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""

    def until(self, pattern, deadline=DEADLINE):
        pattern = re.compile(pattern) if isinstance(pattern, bytes) else pattern
        end = time.monotonic() + deadline
        while True:
            found = pattern.search(self.data)
            if found:
                return found
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern.pattern!r} in {self.data!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # a terminal whose other side has closed
                chunk = b""
            if not chunk:
                raise AssertionError(f"output ended without {pattern.pattern!r}: {self.data!r}")
            self.data += chunk


def stop(pid):
    """Interrupts the server as Ctrl-C does and returns its exit status."""
    os.kill(pid, signal.SIGINT)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(code)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("the server did not stop on SIGINT")


def echo_off(fd, deadline=10.0):
    """Waits until the terminal's echo is off: the password prompt is ready to be answered."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if not termios.tcgetattr(fd)[3] & termios.ECHO:
            return
        time.sleep(0.02)
    raise AssertionError("echo was never turned off for the password")


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="tsl-first-run-")
        self.vault = os.path.join(self.folder.name, "vault")
        self.env = dict(os.environ, TESSALIN_BIN=PROGRAM)

    def tearDown(self):
        self.folder.cleanup()

    def test_without_a_terminal_prints_the_command_and_still_serves(self):
        child = subprocess.Popen([RUN_WEB, "--vault", self.vault, "--port", "0"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.env)
        try:
            out = Output(child.stdout.fileno())
            port = int(out.until(START_LINE).group(1))
            command = shlex.join([PROGRAM, "--vault", self.vault, "create-account", "owner"])
            self.assertIn(b"No owner account yet. Create it with: " + command.encode() + b"\n",
                          out.data)
            code, body = status(port)
            self.assertEqual(code, 200)
            self.assertEqual(body, {"configured": False, "authenticated": False, "user": None})
            self.assertEqual(stop(child.pid), 0)
        finally:
            if child.poll() is None:
                child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()

        # The printed command is the one that makes the owner.
        made = subprocess.run(shlex.split(command) + ["--password-stdin"],
                              input=b'"a long enough password"', capture_output=True,
                              env=self.env, timeout=DEADLINE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout, b"Local owner account created: owner\n")

    def test_on_a_terminal_asks_for_the_owner_then_serves(self):
        password = "correct horse battery"
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve(RUN_WEB, [RUN_WEB, "--vault", self.vault, "--port", "0"], self.env)
        try:
            out = Output(terminal)
            out.until(rb"Owner name: ")
            os.write(terminal, b"owner\n")
            out.until(rb"Password: ")
            echo_off(terminal)
            os.write(terminal, password.encode() + b"\n")
            out.until(rb"Confirm password: ")
            echo_off(terminal)
            os.write(terminal, password.encode() + b"\n")
            out.until(rb"Local owner account created: owner\r?\n")
            port = int(out.until(START_LINE).group(1))
            self.assertNotIn(password.encode(), out.data)  # never echoed
            code, body = status(port)
            self.assertEqual(code, 200)
            self.assertEqual(body, {"configured": True, "authenticated": False, "user": None})
            self.assertEqual(stop(pid), 0)
            pid = 0
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(terminal)

    def test_with_an_owner_it_asks_nothing(self):
        subprocess.run([PROGRAM, "--vault", self.vault, "create-account", "owner",
                        "--password-stdin"], input=b'"a long enough password"', check=True,
                       capture_output=True, timeout=DEADLINE)
        child = subprocess.Popen([RUN_WEB, "--vault", self.vault, "--port", "0"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=self.env)
        try:
            out = Output(child.stdout.fileno())
            port = int(out.until(START_LINE).group(1))
            self.assertNotIn(b"owner account", out.data)
            self.assertEqual(status(port)[1]["configured"], True)
            self.assertEqual(stop(child.pid), 0)
        finally:
            if child.poll() is None:
                child.kill()
            child.wait()
            child.stdout.close()


class ServeBanner(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="tsl-serve-")
        self.vault = os.path.realpath(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_on_a_terminal_one_line_on_standard_error(self):
        leader, follower = pty.openpty()
        child = subprocess.Popen([PROGRAM, "--vault", self.vault, "serve"], stdin=follower,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(follower)
        try:
            err = Output(child.stderr.fileno())
            err.until(rb"\n")
            self.assertEqual(
                err.data,
                b"TSL MCP server on the vault " + self.vault.encode() +
                b": waiting for an MCP client on standard input (Ctrl-D ends; MCP clients start "
                b"it themselves, see the README)\n")
            os.write(leader, b"\x04")  # Ctrl-D: the end of standard input
            out, rest = child.communicate(timeout=DEADLINE)
            self.assertEqual(child.returncode, 0)
            self.assertEqual(out, b"")  # standard output stays the protocol's
            self.assertEqual(rest, b"")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            os.close(leader)

    def test_on_a_pipe_nothing_but_the_protocol(self):
        line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"}) + "\n"
        done = subprocess.run([PROGRAM, "--vault", self.vault, "serve"], input=line.encode(),
                              capture_output=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(done.stdout, b'{"jsonrpc": "2.0", "id": 1, "result": {}}\n')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
