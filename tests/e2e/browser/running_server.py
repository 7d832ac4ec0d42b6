"""Starts the built velmora-server on a free loopback port and stops it again."""

import ctypes
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


@dataclasses.dataclass
class RunningServer:
    port: int = 0
    origin: str = ""
    process: subprocess.Popen = None
    folder: str = ""  # its TMPDIR and the file of its output

    def output(self):
        with open(os.path.join(self.folder, "output"), errors="replace") as f:
            return f.read()


# The servers started and not yet stopped, for a run ended from outside.
RUNNING = []


def free_port():
    """A port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def die_with_parent():
    """In the child before exec: the kernel kills it when the test's process dies, so that a
    test killed from outside leaves no server behind. SIGKILL, as the server's SIGTERM waits
    for the connections it serves, and their browser may outlive the test."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def start_server(extra_args=(), limit_seconds=180):
    """Starts the server binary named by VELMORA_SERVER in VELMORA_SOURCE_DIR (where the
    default model path resolves) and waits until its port accepts."""
    binary = os.environ.get("VELMORA_SERVER")
    source_dir = os.environ.get("VELMORA_SOURCE_DIR")
    if not binary or not source_dir:
        raise RuntimeError("VELMORA_SERVER and VELMORA_SOURCE_DIR must be set")
    for _ in range(3):
        port = free_port()
        folder = tempfile.mkdtemp(prefix="velmora-browser-")
        with open(os.path.join(folder, "output"), "wb") as output:
            process = subprocess.Popen([binary, *extra_args, "--port", str(port)], cwd=source_dir,
                                       env={**os.environ, "TMPDIR": folder}, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.STDOUT,
                                       preexec_fn=die_with_parent)
        server = RunningServer(port=port, origin=f"http://127.0.0.1:{port}", process=process,
                               folder=folder)
        deadline = time.monotonic() + limit_seconds
        while process.poll() is None and time.monotonic() < deadline and not port_accepts(port):
            time.sleep(0.1)
        if process.poll() is None and time.monotonic() < deadline:
            RUNNING.append(server)
            return server
        output = server.output()
        stop_server(server)
        # Another program may have taken the port between the probe and the bind.
        if "couldn't bind" not in output:
            raise RuntimeError(f"the server did not start:\n{output}")
    raise RuntimeError("the server could not bind a free port")


def stop_server(server):
    """Ends the server (SIGTERM, SIGKILL if it lingers) and removes its folder."""
    if server is None:
        return
    if server in RUNNING:
        RUNNING.remove(server)
    if server.process.poll() is None:
        server.process.terminate()
        try:
            server.process.wait(10)
        except subprocess.TimeoutExpired:
            server.process.kill()
            server.process.wait()
    shutil.rmtree(server.folder, ignore_errors=True)


def stop_all_servers():
    for server in list(RUNNING):
        stop_server(server)
