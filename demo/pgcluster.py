"""A throwaway PostgreSQL cluster for the demo, the benchmark and the tests.

`Cluster()` is a context manager: on entry it creates a cluster in a new temporary folder,
starts its server on a free loopback port and returns itself (`conninfo` to connect); on every
way out (an error, Ctrl-C, SIGTERM) it stops the server and removes the folder. The server
listens on 127.0.0.1 only and on a socket in the cluster's folder, which only its owner can
enter; trust authentication is acceptable there for a cluster that lives as long as one run.

The server programs refuse to run as root, so as root they run as the `postgres` user, who then
owns the folder.
"""

import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

SERVER_USER = "postgres"
# How long one server command may take; a cluster starts in about a second.
COMMAND_TIMEOUT = 60
START_ATTEMPTS = 3  # another process may take the free port between the probe and the start


class ClusterUnavailable(Exception):
    """No PostgreSQL server can be run here; the message says why."""


class ClusterError(Exception):
    """A server command failed; the message carries its output."""


def server_bindir():
    """The folder of the newest installed server's programs (initdb, pg_ctl), or None."""
    found = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = Path(initdb).parent.parent.name
        if os.access(initdb, os.X_OK):
            found.append((int(version) if version.isdigit() else 0, Path(initdb).parent))
    on_path = shutil.which("initdb")
    if not found and on_path:
        return Path(on_path).parent
    return max(found)[1] if found else None


def unavailable_reason():
    """Why no cluster can be started here, or None when one can."""
    bindir = server_bindir()
    if bindir is None:
        return (
            "no PostgreSQL server installed (no initdb under /usr/lib/postgresql/*/bin or on "
            "PATH): install the Debian package postgresql"
        )
    if not (bindir / "pg_ctl").exists():
        return f"{bindir} has initdb but no pg_ctl"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(SERVER_USER)
        except KeyError:
            return f"running as root and there is no {SERVER_USER!r} user to run the server as"
        if shutil.which("runuser") is None:
            return "running as root and runuser is missing to run the server as postgres"
    return None


# What a test run may preload into its own processes (the sanitizer runtimes, the interpreter's
# allocator choice): not for the server, whose reports would be taken for ours.
NOT_FOR_THE_SERVER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def server_env():
    return {k: v for k, v in os.environ.items() if k not in NOT_FOR_THE_SERVER}


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def _sigterm_unwinds():
    """SIGTERM raises SystemExit while the cluster runs, so that its cleanup runs too."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous not in (signal.SIG_DFL, None):
        yield  # someone else handles SIGTERM: leave it to them
        return

    def unwind(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, unwind)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


class Cluster:
    """A cluster that exists from `with Cluster() as c:` to the end of the block."""

    def __init__(self, *, options=()):
        # options: extra server settings as "name=value", e.g. "TimeZone=UTC".
        self.options = tuple(options)
        self.bindir = None
        self.folder = None
        self.port = None
        self.started = False
        self._signals = None

    @property
    def data(self):
        return self.folder / "data"

    @property
    def log(self):
        return self.folder / "server.log"

    @property
    def conninfo(self):
        return f"host=127.0.0.1 port={self.port} user={SERVER_USER} dbname=postgres"

    def _command(self, *args):
        """Runs one server program, as the server user when we are root."""
        argv = [str(self.bindir / args[0]), *args[1:]]
        if os.geteuid() == 0:
            argv = ["runuser", "-u", SERVER_USER, "--", *argv]
        # Its own session: a Ctrl-C at the terminal reaches us, and our cleanup stops the
        # server in order, rather than the signal reaching the server halfway through a start.
        proc = subprocess.run(
            argv,
            env=server_env(),
            capture_output=True,
            text=True,
            timeout=COMMAND_TIMEOUT,
            start_new_session=True,
            cwd=self.folder,
        )
        if proc.returncode != 0:
            raise ClusterError(
                f"{args[0]} failed (exit status {proc.returncode}): "
                f"{(proc.stderr or proc.stdout).strip()}"
            )
        return proc

    def __enter__(self):
        reason = unavailable_reason()
        if reason:
            raise ClusterUnavailable(reason)
        self.bindir = server_bindir()
        self._signals = _sigterm_unwinds()
        self._signals.__enter__()
        try:
            self._create()
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _create(self):
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-pg-"))
        if os.geteuid() == 0:
            user = pwd.getpwnam(SERVER_USER)
            os.chown(self.folder, user.pw_uid, user.pw_gid)
        os.chmod(self.folder, 0o700)
        self._command(
            "initdb", "-D", str(self.data), "-A", "trust", "--no-sync", "-E", "UTF8", "-U",
            SERVER_USER,
        )  # fmt: skip

    def _start(self):
        settings = ["fsync=off", *self.options]
        for attempt in range(START_ATTEMPTS):
            self.port = free_port()
            server_options = f"-k {self.folder} -h 127.0.0.1 -p {self.port}" + "".join(
                f" -c {s}" for s in settings
            )
            try:
                self._command(
                    "pg_ctl", "-D", str(self.data), "-l", str(self.log), "-w", "-o",
                    server_options, "start",
                )  # fmt: skip
            except ClusterError as e:
                if attempt + 1 == START_ATTEMPTS:
                    raise ClusterError(f"{e}\nserver log:\n{self.server_log()}") from None
                continue
            self.started = True
            return

    def server_log(self, last=20):
        try:
            return "\n".join(self.log.read_text(errors="replace").splitlines()[-last:])
        except OSError:
            return "(no server log)"

    def _stop(self):
        try:
            self._command("pg_ctl", "-D", str(self.data), "-m", "fast", "-w", "stop")
        except (ClusterError, subprocess.TimeoutExpired):
            # The server must not outlive its folder: stop it the hard way.
            with contextlib.suppress(OSError, ValueError, IndexError):
                pid = int((self.data / "postmaster.pid").read_text().split()[0])
                os.kill(pid, signal.SIGQUIT)

    def __exit__(self, *exc):
        # A second Ctrl-C during the cleanup waits until the cleanup is done.
        blocked = threading.current_thread() is threading.main_thread()
        if blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            if self.started:
                self.started = False
                self._stop()
        finally:
            if self.folder is not None:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None
            if blocked:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
            if self._signals is not None:
                signals, self._signals = self._signals, None
                signals.__exit__(None, None, None)
        return False
