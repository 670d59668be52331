# SPDX-License-Identifier: MIT
"""The voice relay run as its users run it: a server process, bots and
hand-made clients on loopback, checked from outside.

Usage: relay_test.py CASE, with the program in VOICE_RELAY (and the library
in SERVERLIB_LIBRARY for the cases that prove the key by hand). Each case
prints what it saw and exits non-zero with the reason when it fails; the
output of every server it started comes with a failure.
"""

import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROGRAM = os.environ.get("VOICE_RELAY", "build/voice-relay")
KEY = "00112233445566778899aabbccddeeff"
OTHER_KEY = "ffeeddccbbaa99887766554433221100"
ENV = dict(os.environ, VOICE_RELAY_KEY=KEY)
HELLO, AUDIO, STATS, BYE, PROOF, VOICE = 1, 2, 3, 4, 5, 6
CHALLENGE_BYTES = 16
HELLO_FRAME = 3 + 4 + CHALLENGE_BYTES
STATS_REQUEST = struct.pack("<BH", STATS, 0)
# Per-connection server memory for a client that sends nothing but empty
# frames, as fast as it can.
BURST_BOUND_KB = 128


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


# Every server a case starts; those still running when the case ends, however
# it ends, are killed, so that a failed check leaves no server behind.
STARTED = []


class Server:
    """A relay server process; its port is read from its first line."""

    def __init__(self, *args, port=0, env=None, preexec_fn=None):
        cmd = [PROGRAM, "server"] + list(args) + (["--port", str(port)] if port else [])
        self.proc = subprocess.Popen(cmd, env=dict(ENV, **(env or {})), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, preexec_fn=preexec_fn)
        STARTED.append(self.proc)
        line = self.proc.stdout.readline()
        found = re.search(r"listening on \S+ port (\d+)$", line.strip())
        check(found, "the server did not start: " + line)
        self.port = int(found.group(1))
        line = self.proc.stdout.readline()
        found = re.search(r"voice datagrams on port (\d+)$", line.strip())
        check(found, "the server did not say its datagram port: " + line)
        self.udp_port = int(found.group(1))
        self.metrics_port = None
        if "--metrics-port" in args:
            self.metrics_line = self.proc.stdout.readline().strip()
            found = re.search(r"^voice-relay server metrics on http://[^/]+:(\d+)/metrics$", self.metrics_line)
            check(found, "the server did not say its metrics port: " + self.metrics_line)
            self.metrics_port = int(found.group(1))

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


def read_exactly(s, length):
    """`length` bytes, or None when the peer ends the connection first."""
    data = b""
    while len(data) < length:
        part = s.recv(length - len(data))
        if not part:
            return None
        data += part
    return data


def read_greeting(s):
    """(id, challenge) of the server's greeting, or None when the connection ends first."""
    frame = read_exactly(s, HELLO_FRAME)
    if frame is None:
        return None
    kind, size, ident = struct.unpack("<BHI", frame[:7])
    check(kind == HELLO and size == 4 + CHALLENGE_BYTES, "the first frame is not a greeting")
    return ident, frame[7:]


def read_hello(s):
    greeting = read_greeting(s)
    return None if greeting is None else greeting[0]


def library():
    """The library, through its Python binding."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python"))
    import serverlib  # noqa: E402
    return serverlib.Library()


def cipher(key=KEY):
    return library().encryptor(bytes.fromhex(key))


def proof(encryptor, challenge):
    sealed = encryptor.encrypt(challenge)
    return struct.pack("<BH", PROOF, len(sealed)) + sealed


def proven(s):
    """True when the server's next frame says the proof was taken."""
    s.settimeout(2)
    try:
        return read_exactly(s, 3) == struct.pack("<BH", PROOF, 0)
    except (socket.timeout, ConnectionResetError):
        return False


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


def case_polling_bots():
    """Bots that poll their sockets instead of sleeping still send at their rate and check every package."""
    server = Server()
    status, out = bots(server.port, "--clients", 6, "--fanout", 2, "--seconds", 2, "--poll-us", 5000)
    print(out)
    server.stop()
    check(status == 0, "polling bots failed")
    relayed = re.search(r"^  relayed *([0-9]+) packages", out, re.M)
    # 6 bots, 2 destinations each, 50 frames a second for 2 s: 1200, less a tick at either end.
    check(relayed and 1000 <= int(relayed.group(1)) <= 1300, "polling bots did not keep their rate")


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
    """Bots with another key than the server's are closed at their proof and fail with the key hint."""
    server = Server()
    status, out = bots(server.port, "--clients", 4, "--seconds", 1, key=OTHER_KEY)
    print(out)
    _, _, log = server.stop()
    print(log)
    check(status == 1, "the bots passed with the wrong key")
    check("check the key" in last_line(out), "no key hint in the verdict")
    check(re.search(r" no_key 4 ", log), "the server did not close every bot for the key")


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


def greeted_or_closed(s):
    """'greeted', 'closed' (at once, without a greeting) or 'waiting' (still in the backlog)."""
    s.settimeout(1)
    try:
        return "closed" if read_hello(s) is None else "greeted"
    except socket.timeout:
        return "waiting"
    except ConnectionResetError:
        return "closed"


def case_memory_refused():
    """A client the server has no memory for is closed at once; the rest are served."""
    # One heap, so that its growth is what the address-space limit stops.
    server = Server(env={"MALLOC_ARENA_MAX": "1"})
    first = connect(server.port)
    read_hello(first)
    before = server.descriptors()
    with open(f"/proc/{server.proc.pid}/status") as f:
        size_kb = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1))
    # Room for a few dozen clients.
    limit = (size_kb + 256) * 1024
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    clients = [connect(server.port) for _ in range(100)]
    seen = [greeted_or_closed(s) for s in clients]
    print({k: seen.count(k) for k in set(seen)})
    check("closed" in seen, "no client was refused under the lowered limit")
    check("greeted" in seen, "no client was served under the lowered limit")
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    for s in clients:
        s.close()
    deadline = time.monotonic() + 5
    while server.descriptors() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    check(server.descriptors() <= before, "descriptors are still held after every client left")
    first.close()
    code, _, log = server.stop()
    print(log)
    check(code == 0 and re.search(r"and [1-9]\d* refused", log), "the refused clients were not counted")


def case_empty_frame_burst():
    """Clients that prove the key and then send nothing but empty frames cost a bounded amount of memory each."""
    server = Server()
    clients = [connect(server.port) for _ in range(50)]
    enc = cipher()
    for s in clients:
        s.sendall(proof(enc, read_greeting(s)[1]))
        check(proven(s), "a client's proof was not taken")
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


def case_fair_fan_in():
    """Ten flooders aimed at one slow reader lose their own frames; a talker's frames to it all arrive."""
    server = Server()
    status, out = bots(server.port, "--clients", 2, "--fanout", 1, "--flooders", 10, "--seconds", 3)
    print(out)
    check(status == 0, "the talker lost frames to the flooders")
    check(re.search(r"packages not delivered to them: [1-9]", out), "the flood was too small to fill the reader's outbox")
    server.stop()


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


def case_idle_flood():
    """At a low descriptor limit, connections that never prove the key make way for clients that do."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server("--per-address", "0", "--key-ms", "60000", "--threads", "2", preexec_fn=low_descriptor_limit)
    idle = []
    for _ in range(400):  # more than the server's 256 descriptors
        try:
            idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=2))
        except OSError:
            break
    print(f"{len(idle)} idle connections open")
    status, out = bots(server.port, "--clients", 4, "--seconds", 1, "--threads", 1)
    print(out)
    for s in idle:
        s.close()
    code, _, log = server.stop()
    print(log[-2000:])
    check(status == 0, "keyed clients did not get in beside the idle flood")
    check(re.search(r"close \d+: short_of_descriptors", log), "no idle connection was closed to make way")


def ended(s):
    """True when the peer has ended the connection; whatever it sent before is skipped."""
    s.setblocking(False)
    try:
        while True:
            if s.recv(4096) == b"":
                return True
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def dribble(s, first, then, seconds):
    """Sends `first`, then `then` every 0.1 s; True once the server closes the connection."""
    for step in range(int(seconds * 10) + 1):
        if step > 0:
            time.sleep(0.1)
        if step > 0 and ended(s):
            return True
        try:
            s.sendall(first if step == 0 else then)
        except (BrokenPipeError, ConnectionResetError):
            return True
    return False


def random_frame(rng):
    """A frame of any type, its payload random and often whole cipher blocks, as a keyless client guesses."""
    kind = rng.randrange(256)
    size = rng.choice([0, 16, 32, 48, rng.randrange(1, 200)])
    return struct.pack("<BH", kind, size) + rng.randbytes(size)


def after_greeting(s, seconds):
    """(bytes the server sent after the greeting, whether it then ended the connection)."""
    s.settimeout(seconds)
    data = b""
    try:
        while part := s.recv(4096):
            data += part
        return data, True
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        return data, True


def guesses(count, frames):
    rng = random.Random(count * 1000 + frames)
    return lambda mine, other: b"".join(random_frame(rng) for _ in range(frames))


def first_frame(frame):
    return lambda mine, other: frame + proof(cipher(), mine)


# name, what a connection sends given its own and another connection's challenge.
KEYLESS_ATTEMPTS = [
    ("silence", lambda mine, other: b""),
    ("4 random frames", guesses(4, 4)),
    ("64 random frames", guesses(64, 64)),
    ("another connection's proof, replayed", lambda mine, other: proof(cipher(), other)),
    ("its challenge under another key", lambda mine, other: proof(cipher(OTHER_KEY), mine)),
    ("its challenge in clear", lambda mine, other: struct.pack("<BH", PROOF, len(mine)) + mine),
    ("its challenge and a byte more", lambda mine, other: proof(cipher(), mine + b"\0")),
    ("its challenge less a byte", lambda mine, other: proof(cipher(), mine[:-1])),
    ("its proof as an audio package", lambda mine, other: bytes([AUDIO]) + proof(cipher(), mine)[1:]),
    ("a stats request before its proof", first_frame(STATS_REQUEST)),
    ("a goodbye before its proof", first_frame(struct.pack("<BH", BYE, 0))),
]


def case_key_proof():
    """Only the greeting's challenge, encrypted with the key, proves the key; a client that has not proved it
    gets nothing after the greeting, is not relayed to, and is closed within the key time."""
    server = Server("--key-ms", "1000")
    enc = cipher()
    talker = connect(server.port)
    talker_id, challenge = read_greeting(talker)
    talker.sendall(proof(enc, challenge))
    check(proven(talker), "a right proof was not taken")
    idents = {}
    for name, attempt in KEYLESS_ATTEMPTS:
        # A connection whose proof the attempt may replay; its own proof still holds after that.
        witness = connect(server.port)
        other = read_greeting(witness)[1]
        s = connect(server.port)
        ident, mine = read_greeting(s)
        idents[name] = ident
        # The proven talker names it as a destination: a keyless client must not be relayed to.
        audio = struct.pack("<IIIBB", 1, talker_id, 1, 5, 1) + struct.pack("<IB", ident, 0)
        sealed = enc.encrypt(audio + bytes(40))
        talker.sendall(struct.pack("<BH", AUDIO, len(sealed)) + sealed)
        s.sendall(attempt(mine, other))
        witness.sendall(proof(enc, other))
        check(proven(witness), f"{name}: a right proof was not taken beside the attempt")
        witness.close()
        data, closed = after_greeting(s, 3)
        s.close()
        print(f"{name}: {len(data)} bytes after the greeting, {'closed' if closed else 'still open'}")
        check(data == b"", f"{name}: the server sent something before the key was proved")
        check(closed, f"{name}: not closed within the key time")
    # A proven client's requests are answered, up to a few a second: a flood of them is not.
    talker.sendall(STATS_REQUEST * 100)
    answers, _ = after_greeting(talker, 1)
    count = answers.count(struct.pack("<BH", STATS, 68))
    print(f"100 stats requests at once: {count} answers")
    check(len(answers) == count * 71 and 1 <= count <= 20, "stats requests were not answered at a bounded rate")
    _, _, log = server.stop()
    print(log)
    for name, ident in idents.items():
        check(f"close {ident}: no_key" in log, f"{name}: not closed for the key")


def waiting_bytes(s):
    """What has arrived on `s` by now."""
    s.setblocking(False)
    data = b""
    try:
        while part := s.recv(65536):
            data += part
    except BlockingIOError:
        pass
    return data


def proven_client(port, enc):
    s = connect(port)
    ident, challenge = read_greeting(s)
    s.sendall(proof(enc, challenge))
    check(proven(s), "a right proof was not taken")
    return ident, s


def audio_frame(enc, source, dests):
    payload = struct.pack("<IIIBB", 1, source, 1, 5, len(dests)) + b"".join(struct.pack("<IB", d, 0) for d in dests)
    sealed = enc.encrypt(payload)
    return struct.pack("<BH", AUDIO, len(sealed)) + sealed


def case_fan_out_budget():
    """What a client's packages make the server send counts against its budget, fan-out included: a sender to
    31 others is read more slowly than one to a single other, though both send the same packages."""
    server = Server("--quiet")
    enc = cipher()
    dec = library().decryptor(bytes.fromhex(KEY))
    sinks = [proven_client(server.port, enc) for _ in range(31)]
    ids = [ident for ident, _ in sinks]
    wide_id, wide = proven_client(server.port, enc)
    narrow_id, narrow = proven_client(server.port, enc)
    start = time.monotonic()
    wide.sendall(audio_frame(enc, wide_id, ids) * 200)
    narrow.sendall(audio_frame(enc, narrow_id, ids[:1]) * 200)
    time.sleep(1)
    got = {}
    for ident, s in sinks:
        data = waiting_bytes(s)
        at = 0
        while at + 3 <= len(data):
            kind, size = struct.unpack("<BH", data[at:at + 3])
            source = struct.unpack("<I", dec.decrypt(data[at + 3:at + 3 + size])[4:8])[0] if kind == AUDIO else 0
            got[source] = got.get(source, 0) + 1
            at += 3 + size
    elapsed = time.monotonic() - start  # what arrived was relayed by now
    wide_frames, narrow_frames = got.get(wide_id, 0), got.get(narrow_id, 0)
    print(f"in {elapsed:.2f} s: {wide_frames} frames of the wide sender's 6200, {narrow_frames} of the narrow one's 200")
    check(narrow_frames == 200, "the narrow sender's packages were held back")
    # A burst of 1000 frames, then 1000 a second; one package more may be under way.
    check(31 <= wide_frames <= 1000 + 1000 * elapsed + 31,
          "the wide sender's fan-out was not counted against its budget")
    server.stop()


class VoiceClient:
    """A proven client that asked for the datagram side: its TCP connection, its token, and a datagram
    socket of its own; `register` sends an audio frame for nobody, which fixes its address."""

    def __init__(self, port, enc, dec):
        self.enc, self.dec = enc, dec
        self.ident, self.tcp = proven_client(port, enc)
        self.tcp.sendall(struct.pack("<BH", VOICE, 0))
        kind, size = struct.unpack("<BH", read_exactly(self.tcp, 3))
        check(kind == VOICE, "no datagram offer came after asking")
        self.token, self.udp_port = struct.unpack("<QH", dec.decrypt(read_exactly(self.tcp, size)))
        check(self.token != 0, "the offer's token is 0")
        self.udp = self.socket()
        self.sequence = 0

    def socket(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.settimeout(5)
        return u

    def datagram(self, dests, run, token=None, sequence=None):
        if sequence is None:
            self.sequence += 1
            sequence = self.sequence
        return voice_datagram(self.token if token is None else token, sequence,
                              voice_frame(self.enc, run, self.ident, dests))

    def send(self, data, via=None):
        (via or self.udp).sendto(data, ("127.0.0.1", self.udp_port))

    def register(self):
        self.send(self.datagram([], 0))

    def heard(self, s):
        """(run, source) of the next audio frame on `s`, a datagram socket or the TCP connection."""
        if s.type == socket.SOCK_DGRAM:
            frame = s.recv(65536)
        else:
            s.settimeout(5)
            head = read_exactly(s, 3)
            frame = head + read_exactly(s, struct.unpack("<BH", head)[1])
        check(frame[0] == AUDIO and struct.unpack("<H", frame[1:3])[0] == len(frame) - 3,
              "what arrived is not one audio frame")
        return struct.unpack("<II", self.dec.decrypt(frame[3:])[:8])


def voice_frame(enc, run, source, dests, audio=b"voice"):
    payload = struct.pack("<IIIBB", run, source, 1, 5, len(dests)) + b"".join(struct.pack("<IB", d, 0) for d in dests)
    sealed = enc.encrypt(payload + audio)
    return struct.pack("<BH", AUDIO, len(sealed)) + sealed


def voice_datagram(token, sequence, frame):
    payload = struct.pack("<QI", token, sequence) + frame
    return struct.pack("<BH", VOICE, len(payload)) + payload


def datagram_figures(metrics_port):
    page = scrape(metrics_port)
    figures = {m.group(1): int(m.group(2))
               for m in re.finditer(r'^voice_relay_datagrams_dropped_total\{reason="(\w+)"\} (\d+)$', page, re.M)}
    for name in ("relayed", "sent"):
        figures[name] = int(re.search(rf"^voice_relay_datagrams_{name}_total (\d+)$", page, re.M).group(1))
    return figures


def wait_for(condition, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.02)


def voice_setup(*args):
    server = Server("--quiet", "--metrics-port", "0", *args)
    lib = library()
    enc, dec = lib.encryptor(bytes.fromhex(KEY)), lib.decryptor(bytes.fromhex(KEY))
    return server, server.metrics_port, enc, dec


def case_datagram_round_trip():
    """A frame sent by datagram reaches a client that registered its address by datagram, and one that
    did not over TCP; a TCP sender's frame reaches the registered one by datagram."""
    server, metrics_port, enc, dec = voice_setup()
    talker, listener = VoiceClient(server.port, enc, dec), VoiceClient(server.port, enc, dec)
    tcp_id, tcp_only = proven_client(server.port, enc)
    check(talker.udp_port == server.udp_port, "the offer names another port than the server printed")
    talker.register()
    listener.register()
    wait_for(lambda: datagram_figures(metrics_port)["relayed"] == 2, "the registrations were not taken")
    talker.send(talker.datagram([listener.ident, tcp_id], 7))
    check(talker.heard(listener.udp) == (7, talker.ident), "the datagram frame did not reach the listener")
    check(talker.heard(tcp_only) == (7, talker.ident), "the datagram frame did not reach the TCP client")
    tcp_only.sendall(voice_frame(enc, 8, tcp_id, [listener.ident]))
    check(talker.heard(listener.udp) == (8, tcp_id), "the TCP frame did not reach the listener by datagram")
    figures = datagram_figures(metrics_port)
    print(figures)
    check(figures["sent"] == 2, "frames sent by datagram are not counted")
    server.stop()


def case_datagram_threads():
    """Four datagram threads sharing the socket, each client's datagrams sent in a burst that the
    threads take at once: every frame is relayed, none is dropped as older than its successor, all
    from the one port the offer named, and the threads end with the server."""
    server, metrics_port, enc, dec = voice_setup("--udp-threads", "4")
    clients = [VoiceClient(server.port, enc, dec) for _ in range(16)]
    for c in clients:
        c.register()
        # Room for every frame of the bursts below, whenever the client reads them.
        c.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    wait_for(lambda: datagram_figures(metrics_port)["relayed"] == len(clients), "the registrations were not taken")
    # Each datagram goes to all the others, so that relaying it takes longer than sending the next;
    # built beforehand, so that a client's datagrams leave back to back.
    rounds = range(1, 9)
    bursts = [[c.datagram([o.ident for o in clients if o is not c], round_) for round_ in rounds] for c in clients]
    for c, burst in zip(clients, bursts):
        for datagram in burst:
            c.send(datagram)
    for c in clients:
        others = [o for o in clients if o is not c]
        heard = {}  # the rounds of each source, in the order they came
        for _ in range(len(rounds) * len(others)):
            frame, sender = c.udp.recvfrom(65536)
            check(sender == ("127.0.0.1", server.udp_port), f"a frame came from {sender}, not the datagram port")
            run, source = struct.unpack("<II", dec.decrypt(frame[3:])[:8])
            heard.setdefault(source, []).append(run)
        check(heard == {o.ident: list(rounds) for o in others}, f"client {c.ident} missed frames or heard "
              f"them out of order: {heard}")
    figures = datagram_figures(metrics_port)
    print(figures)
    check(figures["stale"] == 0, "frames sent in order were dropped as stale")
    check(figures["sent"] == len(rounds) * len(clients) * (len(clients) - 1), "not every frame went by datagram")
    rc, _, out = server.stop()
    check(rc == 0, "the server did not stop cleanly: " + out)


def case_datagram_bots():
    """Bots that talk by datagram get their frames whole, and the server counts them as datagrams; the
    fan-out is wide enough that the datagram threads past the first are called in."""
    server = Server("--quiet", "--metrics-port", "0", "--udp-threads", "4")
    metrics_port = server.metrics_port
    status, out = bots(server.port, "--udp", "--clients", 24, "--fanout", 12, "--seconds", 1)
    print(out)
    check(status == 0, "the bots failed over datagrams")
    sent, received = map(int, re.search(r"datagrams +(\d+) sent, (\d+) received", out).groups())
    check(sent > 0 and received > 0, "the bots did not talk by datagram")
    check(re.search(r"^ +corrupted +0$", out, re.M), "frames came corrupted")
    figures = datagram_figures(metrics_port)
    print(figures)
    check(figures["relayed"] > 0 and figures["sent"] > 0, "the server did not count the datagrams")
    rc, _, log = server.stop()
    check(rc == 0, "the server did not stop cleanly")


def case_hostile_datagrams():
    """Datagrams that are not a proven client's next frame from its own address are dropped, each counted
    by its reason, and reach nobody; the client's next good frame still does."""
    # One datagram thread, so that the datagrams are taken in the order sent.
    server, metrics_port, enc, dec = voice_setup("--threads", "1")
    talker, listener = VoiceClient(server.port, enc, dec), VoiceClient(server.port, enc, dec)
    gone = VoiceClient(server.port, enc, dec)
    gone.tcp.close()
    wait_for(lambda: re.search(r"^voice_relay_clients 2$", scrape(metrics_port), re.M), "the client did not leave")
    talker.register()
    listener.register()
    wait_for(lambda: datagram_figures(metrics_port)["relayed"] == 2, "the registrations were not taken")
    elsewhere = talker.socket()
    to = [listener.ident]
    good = talker.datagram(to, 1, sequence=10)
    frame = voice_frame(enc, 1, talker.ident, to)
    # name, datagram, sent from elsewhere, the reason it is counted under
    cases = [
        ("a wrong token", talker.datagram(to, 1, token=talker.token ^ 1), False, "unknown_token"),
        ("the token of a client that left", gone.datagram(to, 1), False, "unknown_token"),
        ("a token of 0", talker.datagram(to, 1, token=0), False, "unknown_token"),
        ("the header only", voice_datagram(talker.token, 99, b"")[:3], False, "misframed"),
        ("a cut datagram", good[:-4], False, "misframed"),
        ("a header longer than the datagram", good[:1] + struct.pack("<H", len(good)) + good[3:], False, "misframed"),
        ("a header shorter than the datagram", good + b"\0", False, "misframed"),
        ("an audio frame cut inside", voice_datagram(talker.token, 98, frame[:-1]), False, "misframed"),
        ("no voice package", b"\x02" + good[1:], False, "misframed"),
        ("longer than any package", bytes(40000), False, "truncated"),
        ("a cipher text of no whole blocks",
         voice_datagram(talker.token, 97, struct.pack("<BH", AUDIO, 15) + frame[3:18]), False, "undecrypted"),
        ("from another address", talker.datagram(to, 1, sequence=11), True, "wrong_address"),
    ]
    before = datagram_figures(metrics_port)
    for name, data, from_elsewhere, _ in cases:
        talker.send(data, elsewhere if from_elsewhere else None)
    talker.send(good)
    check(talker.heard(listener.udp) == (1, talker.ident), "the good frame after the hostile ones did not arrive")
    # Replays: the same datagram again, and an older one.
    talker.send(good)
    talker.send(talker.datagram(to, 1, sequence=9))
    marker = talker.datagram(to, 2, sequence=12)
    talker.send(marker)
    check(talker.heard(listener.udp) == (2, talker.ident), "a replay was relayed, or the next frame was lost")
    after = datagram_figures(metrics_port)
    print(after)
    want = {}
    for _, _, _, reason in cases:
        want[reason] = want.get(reason, 0) + 1
    want["stale"] = 2
    for reason, count in want.items():
        check(after[reason] - before[reason] == count,
              f"{reason}: {after[reason] - before[reason]} counted, {count} sent")
    check(after["relayed"] - before["relayed"] == 2, "a hostile datagram was relayed")
    listener.udp.settimeout(0.3)
    try:
        extra = listener.udp.recv(65536)
        raise Failed(f"the listener got {len(extra)} bytes more")
    except socket.timeout:
        pass
    server.stop()


def case_datagram_budget():
    """Frames that come by datagram spend their client's budget as its TCP packages do: a burst past it is
    dropped and counted, not relayed later."""
    server, metrics_port, enc, dec = voice_setup()
    talker, listener = VoiceClient(server.port, enc, dec), VoiceClient(server.port, enc, dec)
    talker.register()
    wait_for(lambda: datagram_figures(metrics_port)["relayed"] == 1, "the registration was not taken")
    start = time.monotonic()
    for run in range(1, 3001):
        talker.send(talker.datagram([listener.ident], run))
    wait_for(lambda: sum(datagram_figures(metrics_port).values()) >= 3001 - 100, "the burst was not taken")
    elapsed = time.monotonic() - start
    figures = datagram_figures(metrics_port)
    print(f"in {elapsed:.2f} s: {figures}")
    # A burst of 1000 frames, then 1000 a second.
    check(figures["relayed"] - 1 <= 1001 + 1000 * elapsed, "datagram frames did not spend the budget")
    check(figures["over_budget"] > 0, "frames over the budget were not counted")
    server.stop()


def case_keyless_crowd():
    """However many keyless clients guess, with any number of random frames, none proves the key."""
    server = Server("--key-ms", "500", "--quiet", "--per-address", "0")
    rng = random.Random(7)
    crowd = []
    for i in range(400):
        s = connect(server.port)
        read_greeting(s)
        crowd.append(s)
        try:
            s.sendall(b"".join(random_frame(rng) for _ in range(1 + i % 64)))
        except (BrokenPipeError, ConnectionResetError):
            pass
    leaked = sum(len(after_greeting(s, 3)[0]) for s in crowd)
    for s in crowd:
        s.close()
    _, _, log = server.stop()
    print(log)
    check(leaked == 0, f"keyless clients were sent {leaked} bytes after their greeting")
    check(re.search(r" no_key 400 ", log), "not every keyless client was closed for the key")


DEADLINE_CASES = [
    # name, server settings, first bytes, bytes every 0.1 s, closure expected
    ("slowloris", ["--frame-ms", "500", "--key-ms", "60000"], struct.pack("<BH", 2, 4000), b"\0", "slow_frame"),
    ("silent", ["--key-ms", "500"], b"", b"", "no_key"),
    ("plain chatter without the key", ["--key-ms", "500"], STATS_REQUEST, STATS_REQUEST, "no_key"),
]


def case_deadlines():
    """A client that keeps a frame open, or never sends a package that decrypts, is closed for it."""
    for name, settings, first, then, reason in DEADLINE_CASES:
        server = Server(*settings)
        s = connect(server.port)
        ident = read_hello(s)
        closed = dribble(s, first, then, seconds=10)
        s.close()
        _, _, log = server.stop()
        print(name, "closed" if closed else "still open", "\n", log)
        check(closed, f"{name}: the connection was not closed")
        check(f"close {ident}: {reason}" in log, f"{name}: not closed for {reason}")


def case_address_cap():
    """Connections past the per-address cap are refused at once; one that leaves makes room."""
    server = Server("--per-address", "3")
    kept = [connect(server.port) for _ in range(3)]
    check(all(read_hello(s) is not None for s in kept), "a connection within the cap was not greeted")
    extra = connect(server.port)
    check(greeted_or_closed(extra) == "closed", "a connection past the cap was not refused")
    kept.pop().close()
    time.sleep(0.3)
    again = connect(server.port)
    check(greeted_or_closed(again) == "greeted", "the cap was not freed when a connection left")
    _, _, log = server.stop()
    print(log)
    check(re.search(r"refuse 127\.0\.0\.1 port \d+: address_cap", log), "the refusal was not logged")


CROWD_CASES = [
    # name, server settings, the bots' exit status, text expected in their output
    ("the default cap", [], 0, "result: passed"),
    ("a cap below the bots' share of an address", ["--per-address", "50"], 2,
     "the server refused connections before greeting them"),
]


def case_crowd_past_the_cap():
    """400 bots spread over loopback addresses pass the default cap, and a lower cap's refusals are explained."""
    for name, settings, status, text in CROWD_CASES:
        server = Server("--quiet", *settings)
        got, out = bots(server.port, "--clients", 400, "--seconds", 1)
        _, _, log = server.stop()
        print(name, "\n", out, log)
        check(got == status and text in out, f"{name}: exit {got}, expected {status} with {text!r}")
        if status != 0:
            check("--per-address" in out, f"{name}: the refusal does not name the cap")
            check(re.search(r"address_cap [1-9]", log), f"{name}: the server did not refuse by its cap")


LEAVING_CASES = [
    # name, bytes sent right before the close
    ("nothing", b""),
    ("half a header", struct.pack("<B", 2)),
    ("an unfinished frame, longer than one read", struct.pack("<BH", 2, 4000) + bytes(3000)),
]


def case_leave_after_sending():
    """A client that sends and closes at once is seen to leave, whatever its last read was."""
    server = Server()
    idents = {}
    for name, data in LEAVING_CASES:
        s = connect(server.port)
        idents[name] = read_hello(s)
        s.sendall(data)
        s.close()
    time.sleep(1)  # the closes reach the server; after the stop they would count as stopping
    _, _, log = server.stop()
    print(log)
    for name, ident in idents.items():
        check(f"disconnect {ident}: left" in log, f"{name}: the client's leaving was not seen")


FLOOR_FIGURES = r"back to back [0-9.]+ us .*answered before the next [0-9.]+ us"


DATAGRAM_FLOOR = r"datagrams of [0-9]+ bytes .*back to back [0-9.]+ us"


IN_TURN_FLOOR = r"each to the next of [0-9]+ connections in turn, readers polling: [0-9.]+ us per send"


def case_floor():
    """The floor measures each place of its reader, for a connection and for datagrams, and says so
    when it has only one core."""
    cores = sorted(os.sched_getaffinity(0))
    places = [("one core", {cores[0]}, "no second core for a reader of its own(.|\n)*no second core for its reader")]
    if len(cores) > 1:
        pinned = "on another core: back to back [0-9.]+ us, each to it asleep [0-9.]+ us"
        places.append(("two cores", set(cores[:2]), f"{pinned}\n.*{IN_TURN_FLOOR}\n.*{DATAGRAM_FLOOR}.*{pinned}"))
    for name, allowed, pinned in places:
        run = subprocess.run([PROGRAM, "floor", "--frames", "400"], env=ENV, capture_output=True, text=True,
                             timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, allowed))
        print(name, run.stdout, run.stderr)
        check(run.returncode == 0, f"{name}: exit {run.returncode}")
        check(re.search(FLOOR_FIGURES, run.stdout) and re.search(DATAGRAM_FLOOR, run.stdout)
              and re.search(IN_TURN_FLOOR, run.stdout) and re.search(pinned, run.stdout), f"{name}: figures missing")


def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.0 200"), "the metrics answer is not a success: " + head.decode(errors="replace"))
    return body.decode()


def case_metrics():
    """The metrics page passes promtool and counts what the bots did."""
    server = Server("--metrics-port", "0")
    metrics_port = server.metrics_port
    check(server.metrics_line == f"voice-relay server metrics on http://127.0.0.1:{metrics_port}/metrics"
          and metrics_port != 0, "the start-up lines do not name the metrics address: " + server.metrics_line)
    status, out = bots(server.port, "--clients", 4, "--seconds", 1)
    check(status == 0, "the bots failed")
    page = scrape(metrics_port)
    print(page)
    lint = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, text=True)
    print(lint.stdout, lint.stderr)
    check(lint.returncode == 0, "promtool refused the metrics")
    relayed = int(re.search(r"^voice_relay_relayed_total (\d+)$", page, re.M).group(1))
    check(relayed > 0, "no relayed frame counted")
    count = int(re.search(r"^voice_relay_relay_seconds_count (\d+)$", page, re.M).group(1))
    check(count > 0, "no relay time observed")
    check(re.search(r'^voice_relay_closed_total\{reason="no_key"\} 0$', page, re.M), "closures by reason missing")
    server.stop()


def case_metrics_unheld():
    """Silent and dribbling connections to the metrics port cannot hold a scrape; the port stays on
    127.0.0.1 when the relay listens on every address."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server("--host", "0.0.0.0", "--metrics-port", "0", "--quiet")
    metrics_port = server.metrics_port
    # 127.0.0.2 is loopback too, but not the address the metrics port was given.
    socket.create_connection(("127.0.0.2", server.port), timeout=5).close()
    try:
        socket.create_connection(("127.0.0.2", metrics_port), timeout=5).close()
        check(False, "the metrics port answers on an address other than 127.0.0.1")
    except ConnectionRefusedError:
        pass
    silent = [socket.create_connection(("127.0.0.1", metrics_port), timeout=5) for _ in range(2000)]
    dribbler = socket.create_connection(("127.0.0.1", metrics_port), timeout=5)
    dribbler.sendall(b"G")
    start = time.monotonic()
    page = scrape(metrics_port)
    print(f"scraped {len(page)} bytes beside 2000 silent connections in {time.monotonic() - start:.3f} s")
    check("voice_relay_clients" in page, "the scrape did not get the page")
    closed = dribble(dribbler, b"", b"E", seconds=10)
    check(closed, "a connection dribbling its request was never closed")
    for s in silent:
        s.close()
    server.stop()


CLI_CASES = [
    # arguments, exit status, text expected in the output
    (["--help"], 0, "voice-relay MODE --help"),
    (["server", "--help"], 0, "--stall-ms N"),
    (["bots", "--help"], 0, "--max-p99-ms MS"),
    (["talk"], 2, "unknown mode talk (see voice-relay --help)"),
    (["bots", "--port", "1", "--clients", "1"], 2, "bad value for --clients: 1 (a whole number from 2 to 19000)"),
    (["bots", "--port", "1", "--fanout", "33"], 2, "bad value for --fanout: 33 (a whole number from 1 to 32)"),
    (["bots", "--port", "1", "--clients", "3", "--talkers", "4"], 2, "--talkers is more than --clients"),
    (["bots", "--port", "1", "--poll-us", "1000001"], 2, "bad value for --poll-us: 1000001 (a whole number from 0 to 1000000)"),
    (["server", "--key-ms", "5"], 2, "bad value for --key-ms: 5 (a whole number from 100 to 600000)"),
    (["server", "--threads", "0"], 2, "bad value for --threads: 0 (a whole number from 1 to 256)"),
    (["server", "--udp-threads", "0"], 2, "bad value for --udp-threads: 0 (a whole number from 1 to 256)"),
    (["--version"], 0, "voice-relay "),
    (["server", "--version"], 0, "serverlib "),
    (["server", "--stall-ms", "5"], 2, "from 100 to 60000"),
    (["bots", "--port", "1", "--seconds", "0"], 2, "a number above 0"),
    (["server", "--clients", "5"], 2, "unknown setting --clients for server (see voice-relay server --help)"),
    (["bots"], 2, "bots need the server's --port"),
    (["server", "--frobnicate"], 2, "unknown setting --frobnicate for server (see voice-relay server --help)"),
    (["server", "--help", "--frobnicate"], 2, "unknown setting --frobnicate for server"),
    (["floor", "--quiet"], 2, "unknown setting --quiet for floor (see voice-relay floor --help)"),
    (["server", "stray"], 2, "unexpected argument stray for server (see voice-relay server --help)"),
    (["server", "--port"], 2, "no value for --port (see voice-relay server --help)"),
    (["--version", "extra"], 2, "extra after --version: it takes nothing (see voice-relay --help)"),
    (["--help", "server"], 2, "server after --help: it takes nothing (see voice-relay --help)"),
]

# Each mode's --help is its own text, opening on that mode's usage line.
HELP_OPENINGS = [
    ([], "usage: voice-relay server [SETTINGS]"),
    (["server"], "usage: voice-relay server [--host ADDR]"),
    (["bots"], "usage: voice-relay bots --port N"),
    (["floor"], "usage: voice-relay floor [--frames N]"),
]


def case_command_line():
    """Help for the program and each mode; refusals say what and why."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    unheard = unheard_port()
    cases = CLI_CASES + [
        (["server", "--port", str(taken.getsockname()[1])], 2, "Address already in use"),
        (["bots", "--port", str(unheard.getsockname()[1])], 2, "Connection refused"),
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
    unheard.close()
    for mode, opening in HELP_OPENINGS:
        run = subprocess.run([PROGRAM] + mode + ["--help"], capture_output=True, text=True, timeout=30)
        check(run.returncode == 0 and run.stdout.startswith(opening),
              f"{mode} --help: exit {run.returncode}, expected it to open with {opening!r}; got:\n{run.stdout}")


# name, the key file's mode and text (None: no file), other arguments, exit status, text expected
KEY_FILE_CASES = [
    ("owner only", 0o600, KEY + "\n", [], None, "listening on"),
    ("read-only for its owner", 0o400, "  " + KEY + "  \n", [], None, "listening on"),
    ("group may read", 0o640, KEY, [], 2, "can be read by its group or others"),
    ("others may read", 0o604, KEY, [], 2, "can be read by its group or others"),
    ("empty", 0o600, "\n", [], 2, "is empty"),
    ("missing", None, None, [], 2, "cannot read the key file"),
    ("and --key too", 0o600, KEY, ["--key", KEY], 2, "give the key once: --key or --key-file"),
]


def case_key_file():
    """--key-file takes a key only its owner can read; --key warns that other local users can read it."""
    folder = tempfile.mkdtemp(prefix="relay-key-")
    path = os.path.join(folder, "key")
    try:
        for name, mode, text, extra, status, expected in KEY_FILE_CASES:
            if os.path.exists(path):
                os.remove(path)
            if text is not None:
                with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "w") as f:
                    f.write(text)
                os.chmod(path, mode)
            env = {k: v for k, v in ENV.items() if k != "VOICE_RELAY_KEY"}
            if status is None:
                server = Server("--key-file", path, *extra, env={"VOICE_RELAY_KEY": ""})
                code, out = bots(server.port, "--clients", 2, "--seconds", 1)
                server.stop()
                check(code == 0, f"{name}: bots with the file's key failed:\n{out}")
                continue
            run = subprocess.run([PROGRAM, "server", "--key-file", path] + extra, env=env, capture_output=True,
                                 text=True, timeout=30)
            print(name, run.returncode, run.stderr)
            check(run.returncode == status and expected in run.stderr, f"{name}: exit {run.returncode}: {run.stderr}")
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(folder)
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    # Each ends at once: the server's port is taken, nobody listens on the bots'.
    unheard = unheard_port()
    for mode, port in (("server", taken.getsockname()[1]), ("bots", unheard.getsockname()[1])):
        run = subprocess.run([PROGRAM, mode, "--key", KEY, "--port", str(port)], env=ENV, capture_output=True,
                             text=True, timeout=30)
        print(mode, "--key:", run.stderr)
        check("--key shows the key to every local user" in run.stderr, f"{mode}: --key gave no warning")
    taken.close()
    unheard.close()


def unheard_port():
    """A socket bound to a loopback port without listening: a connection to the port is refused, and
    nothing else can take the port while the socket is open (a port merely found free can be taken by
    anything running beside the test before it is used)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def show_servers():
    """Ends every server the case started and prints what each said that was not read yet."""
    for number, proc in enumerate(STARTED):
        if proc.poll() is None:
            proc.kill()
        try:
            out, _ = proc.communicate(timeout=10)
        except (ValueError, subprocess.TimeoutExpired):
            out = "(its output was read already)"
        print(f"--- server {number + 1} (pid {proc.pid}, exit {proc.returncode}) said:\n{(out or '').rstrip()}")


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    case = globals().get("case_" + name)
    if case is None:
        print("cases:", " ".join(n[5:] for n in globals() if n.startswith("case_")))
        return 2
    try:
        case()
    except Exception as why:
        print("FAILED:", why)
        show_servers()
        if not isinstance(why, Failed):
            raise
        return 1
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
