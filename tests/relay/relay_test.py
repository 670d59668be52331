"""The voice relay run as its users run it: a server process, bots and
hand-made clients on loopback, checked from outside.

Usage: relay_test.py CASE, with the program in VOICE_RELAY. Each case
prints what it saw and exits non-zero with the reason when it fails.
"""

import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

PROGRAM = os.environ.get("VOICE_RELAY", "build/voice-relay")
KEY = "00112233445566778899aabbccddeeff"
OTHER_KEY = "ffeeddccbbaa99887766554433221100"
ENV = dict(os.environ, VOICE_RELAY_KEY=KEY)
HELLO = 1
# Per-connection server memory for a client that sends nothing but empty
# frames, as fast as it can.
BURST_BOUND_KB = 128


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Server:
    """A relay server process; its port is read from its first line."""

    def __init__(self, *args, port=0):
        cmd = [PROGRAM, "server"] + list(args) + (["--port", str(port)] if port else [])
        self.proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        found = re.search(r"listening on \S+ port (\d+)$", line.strip())
        check(found, "the server did not start: " + line)
        self.port = int(found.group(1))

    def stop(self, sig=signal.SIGTERM):
        """Signals the server; returns (exit status, seconds it took, rest of its output)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failed("the server did not stop within 10 s")
        return self.proc.returncode, time.monotonic() - start, out

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))


def bots(port, *args, key=KEY, wait=True):
    cmd = [PROGRAM, "bots", "--port", str(port)] + [str(a) for a in args]
    env = dict(ENV, VOICE_RELAY_KEY=key)
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not wait:
        return proc
    out, _ = proc.communicate(timeout=120)
    return proc.returncode, out


def finish(proc):
    out, _ = proc.communicate(timeout=120)
    return proc.returncode, out


def last_line(out):
    lines = out.strip().splitlines()
    return lines[-1] if lines else ""


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_hello(s):
    frame = b""
    while len(frame) < 7:
        part = s.recv(7 - len(frame))
        if not part:
            return None
        frame += part
    kind, size, ident = struct.unpack("<BHI", frame)
    check(kind == HELLO and size == 4, "the first frame is not a greeting")
    return ident


def closed_within(s, seconds):
    """True when the peer ends the connection within `seconds` (data before the end is skipped)."""
    s.settimeout(seconds)
    try:
        while s.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def case_non_reader():
    """A client that stops reading is dropped; the others lose nothing and stay fast."""
    server = Server("--stall-ms", "300")
    status, out = bots(server.port, "--clients", 8, "--stallers", 1, "--fanout", 4, "--seconds", 4,
                       "--max-p99-ms", 250)
    print(out)
    check(status == 0, "the bots failed beside a client that does not read")
    check(re.search(r"^  slow +clients dropped for not reading: 1,", out, re.M), "the client that does not read was not dropped")
    code, _, log = server.stop()
    print(log)
    check(code == 0 and "closed 1 stalled" in log, "the server did not count the stalled client")


def case_server_killed():
    """Bots whose server dies mid-run fail and say so."""
    server = Server()
    run = bots(server.port, "--clients", 6, "--seconds", 5, wait=False)
    time.sleep(1.5)
    server.proc.kill()
    server.proc.wait()
    status, out = finish(run)
    print(out)
    check(status == 1, f"the bots exited {status} after the server was killed")
    check("the server closed the connection" in last_line(out), "the bots did not say the server went away")


def case_wrong_key():
    """Bots with another key than the server's fail with the key hint."""
    server = Server()
    status, out = bots(server.port, "--clients", 4, "--seconds", 1, key=OTHER_KEY)
    print(out)
    server.stop()
    check(status == 1, "the bots passed with the wrong key")
    check("no package decrypted: check the key" in last_line(out), "no key hint in the verdict")


def case_sigterm_with_clients():
    """One SIGTERM with clients connected and talking stops the server cleanly."""
    server = Server()
    run = bots(server.port, "--clients", 8, "--seconds", 30, wait=False)
    idle = [connect(server.port) for _ in range(3)]  # these never say goodbye
    for s in idle:
        read_hello(s)
    time.sleep(1)
    code, took, log = server.stop()
    print(log, f"stopped in {took:.3f} s")
    check(code == 0, f"the server's stop was not clean (status {code})")
    check(all(closed_within(s, 2) for s in idle), "a client was not closed")
    status, out = finish(run)
    check(status == 1 and "the server closed the connection" in last_line(out),
          "the bots did not notice the server stopping")


def case_thread_refused():
    """A client whose receiving thread the system refuses is closed at once; the rest are served."""
    server = Server()
    before = server.descriptors()
    with open(f"/proc/{server.proc.pid}/status") as f:
        size_kb = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1))
    # Room for about two more thread stacks of 8 MB.
    limit = (size_kb + 20 * 1024) * 1024
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    clients = [connect(server.port) for _ in range(8)]
    ended = [read_hello(s) is None or closed_within(s, 1) for s in clients]
    print("closed at once:", ended)
    check(any(ended), "no client was refused under the lowered limit")
    check(not all(ended), "no client was served under the lowered limit")
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    for s in clients:
        s.close()
    deadline = time.monotonic() + 5
    while server.descriptors() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    check(server.descriptors() == before, "descriptors are still held after every client left")
    code, _, log = server.stop()
    print(log)
    check(code == 0 and re.search(r"and [1-9]\d* refused", log), "the refused clients were not counted")


def case_empty_frame_burst():
    """Clients that send nothing but empty frames cost a bounded amount of memory each."""
    server = Server()
    clients = [connect(server.port) for _ in range(50)]
    for s in clients:
        read_hello(s)
    time.sleep(0.2)
    base = server.rss_kb()
    burst = bytes(8190)  # 2730 frames of type 0 with no payload
    for _ in range(3):
        for s in clients:
            s.setblocking(False)
            try:
                s.send(burst)
            except BlockingIOError:
                pass
    time.sleep(1)
    grown = (server.rss_kb() - base) / len(clients)
    print(f"server memory: {grown:.0f} kB more per connection (bound {BURST_BOUND_KB} kB)")
    check(grown < BURST_BOUND_KB, "a burst of empty frames grew the server past the bound")
    for s in clients:
        s.close()
    code, _, _ = server.stop()
    check(code == 0, "the server did not stop cleanly after the burst")


def case_restart_after_kill():
    """A server killed with clients connected can be started again on its port at once."""
    first = Server()
    clients = [connect(first.port) for _ in range(3)]
    for s in clients:
        read_hello(s)
    first.proc.kill()
    first.proc.wait()
    for s in clients:
        closed_within(s, 2)
        s.close()
    again = Server(port=first.port)
    check(again.port == first.port, "the restarted server is on another port")
    again.stop()


CLI_CASES = [
    # arguments, exit status, text expected in the output
    (["--help"], 0, "voice-relay MODE --help"),
    (["server", "--help"], 0, "--stall-ms N"),
    (["bots", "--help"], 0, "--max-p99-ms MS"),
    (["talk"], 2, "unknown mode talk (see voice-relay --help)"),
    (["bots", "--port", "1", "--clients", "1"], 2, "bad value for --clients: 1 (a whole number from 2 to 4000)"),
    (["server", "--stall-ms", "5"], 2, "from 100 to 60000"),
    (["bots", "--port", "1", "--seconds", "0"], 2, "a number above 0"),
    (["server", "--clients", "5"], 2, "unknown setting --clients for server (see voice-relay server --help)"),
    (["bots"], 2, "bots need the server's --port"),
]


def case_command_line():
    """Help for the program and each mode; refusals say what and why."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    cases = CLI_CASES + [
        (["server", "--port", str(taken.getsockname()[1])], 2, "Address already in use"),
        (["bots", "--port", str(free_port())], 2, "Connection refused"),
    ]
    for args, status, text in cases:
        run = subprocess.run([PROGRAM] + args, env=ENV, capture_output=True, text=True, timeout=30)
        out = run.stdout + run.stderr
        check(run.returncode == status and text in out,
              f"{args}: exit {run.returncode}, expected {status} with {text!r}; got:\n{out}")
        # A refused command line is the one line that matters, not the whole usage text.
        if status == 2 and (args, status, text) in CLI_CASES:
            check(out.count("\n") == 1 and "--help)" in out, f"{args}: not one line pointing to --help:\n{out}")
    taken.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    case = globals().get("case_" + name)
    if case is None:
        print("cases:", " ".join(n[5:] for n in globals() if n.startswith("case_")))
        return 2
    try:
        case()
    except Failed as why:
        print("FAILED:", why)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
