"""Runs the real ratewire program on 127.0.0.1 for the end-to-end tests.

RATEWIRE names the program. With RATEWIRE_WINE set (to the wine command), it
is the Windows build, run under Wine: its text-mode output ends lines with
CR LF, which every read checks and then folds to LF, and its error codes are
Winsock's. Every process a test starts is ended when the test ends, and every
wait is bounded.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

PROGRAM = os.environ.get("RATEWIRE",
                         os.path.join(os.path.dirname(__file__), "../../build/ratewire"))
WINE = os.environ.get("RATEWIRE_WINE", "")
WINDOWS = bool(WINE)
# The 64-bit Windows program, on Winsock 2.2, has IPv6; the 32-bit one, on
# Winsock 1.1, has not.
WINSOCK2 = WINDOWS and os.environ.get("RATEWIRE_WINSOCK") == "2"
HAS_IPV6 = not WINDOWS or WINSOCK2
# The program is built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZED = bool(os.environ.get("RATEWIRE_SANITIZED"))
# With the Windows build: the Linux build, as the other end of a transfer.
PEER = os.environ.get("RATEWIRE_PEER", "")
TIMEOUT = 60  # seconds; no single wait in a test may take longer, but for:
IDLE_LIMIT = 60  # seconds without a byte before either end gives a connection up
# Runs a command without a network, so that a name lookup fails at once.
OFFLINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "offline.sh")

SERVER_BANNER = "Ratewire 1.0 - Entering server mode. Press ^C to quit\n"
CLIENT_BANNER = "Ratewire 1.0 - Entering client mode. Press ^C to quit\n"
WAITING = "Waiting for new connection..."

# SO_LINGER on with a time of 0: close() sends a reset instead of a FIN.
RESET_ON_CLOSE = struct.pack("ii", 1, 0)

# A rate line's three figures; a non-finite average shows as inf or nan.
FIGURE = r" *(?:\d+\.\d\d|inf|nan)"
RATE_FIGURES = r"CPS %s  KPS: %s  MPS: %s    " % (FIGURE, FIGURE, FIGURE)
PROGRESS_LINES = r"(?:\r---> " + RATE_FIGURES + r")*"


# The error codes the tests meet, as each build reports them.
ERROR_CODES = {
    "EMFILE": (24, 10024),
    "EADDRINUSE": (98, 10048),
    "ECONNRESET": (104, 10054),
    "ETIMEDOUT": (110, 10060),
    "ECONNREFUSED": (111, 10061),
}


def error_code(name):
    return ERROR_CODES[name][1 if WINDOWS else 0]


# The exit status of a process that Ctrl-C ended: the default action of
# SIGINT on Linux. Wine ends the Windows program with status 0 (Windows
# itself gives STATUS_CONTROL_C_EXIT).
INTERRUPTED_STATUS = 0 if WINDOWS else -signal.SIGINT

# A send to a peer that has gone: reset, or (once the reset is known) a broken pipe.
SEND_TO_A_GONE_PEER = (r"\nERROR - send\(\) failed (10054|10053|10058)\.\n$" if WINDOWS else
                       r"\nERROR - send\(\) failed (104|32)\.\n$")


def program_command(arguments, argv0=None, wrapper=(), program=None):
    """The command line that starts the program (or the given one), named
    argv0 in its argument vector where no wrapper or Wine comes first, and
    the executable to run."""
    if program is None and WINDOWS:
        wrapper = list(wrapper) + [WINE]
    program = program or PROGRAM
    if wrapper:
        return list(wrapper) + [program] + list(arguments), None
    return [argv0 or program] + list(arguments), program


def console_text(data, windows=WINDOWS):
    """The program's output as text with LF line ends. The Windows console's
    text mode writes every LF as CR LF: a bare LF there is a fault."""
    text = data.decode("latin-1")
    if windows:
        if re.search(r"(?<!\r)\n", text):
            raise AssertionError("a line end without CR in %r" % text)
        text = text.replace("\r\n", "\n")
    return text


def summary_pattern(closing, kilobytes):
    """The summary that ends a connection, as a regular expression; kilobytes
    is a number or a pattern."""
    return (r"\nAvrg " + RATE_FIGURES + r"\nPeek " + RATE_FIGURES + r"\n" +
            re.escape(closing) + r" %s Kb transferred in \d+\.\d\d seconds\.\n\n\n" % kilobytes)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(arguments, argv0=None, timeout=TIMEOUT, wrapper=(), preexec_fn=None, one_pipe=False):
    """Runs the program to its end, named argv0 in its argument vector (not
    under Wine), or under a wrapper command; returns (exit status, stdout,
    stderr) as text. one_pipe: stderr goes where stdout does, in the order a
    terminal shows them, and comes back as stdout."""
    command, executable = program_command(arguments, argv0, wrapper)
    done = subprocess.run(command, executable=executable, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT if one_pipe else subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn)
    return (done.returncode, console_text(done.stdout),
            "" if one_pipe else console_text(done.stderr))


def default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Running:
    """A ratewire process whose standard output is collected as it comes."""

    def __init__(self, arguments, stdout=None, peer=False, wrapper=()):
        """peer: run the Linux build PEER instead of the program under test;
        wrapper: a command to run it under."""
        command, executable = program_command(arguments, wrapper=wrapper,
                                              program=PEER if peer else None)
        self.windows = WINDOWS and not peer
        # SIGINT as a terminal's foreground process has it: a shell that runs
        # the tests in the background would pass it on ignored.
        self.process = subprocess.Popen(command, executable=executable, stdin=subprocess.DEVNULL,
                                        preexec_fn=default_sigint,
                                        stdout=stdout or subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self._output = b""
        self._changed = threading.Condition()
        self._reader = None
        if stdout is None:
            self._reader = threading.Thread(target=self._collect, daemon=True)
            self._reader.start()

    def _collect(self):
        while True:
            data = self.process.stdout.read1(65536)
            with self._changed:
                if not data:
                    self._changed.notify_all()
                    return
                self._output += data
                self._changed.notify_all()

    @property
    def output(self):
        with self._changed:
            return console_text(self._output, self.windows)

    def wait_for(self, text, count=1, timeout=TIMEOUT):
        """Waits until text has appeared count times in the output; returns the output."""
        deadline = time.monotonic() + timeout
        needle = (text.replace("\n", "\r\n") if self.windows else text).encode("latin-1")
        with self._changed:
            while self._output.count(needle) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("%r not seen %d times in %r" % (text, count, self._output))
                self._changed.wait(min(left, 0.5))
            return console_text(self._output, self.windows)

    def finish(self, timeout=TIMEOUT):
        """Waits for the process to end; returns its exit status and all its output."""
        status = self.process.wait(timeout)
        if self._reader:
            self._reader.join(timeout)
        return status, self.output

    def interrupt(self):
        """Ctrl-C, as the terminal sends it."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(TIMEOUT)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(TIMEOUT)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()


class RatewireTest(unittest.TestCase):
    """A test case that ends every process it started."""

    def start(self, arguments, stdout=None, peer=False, wrapper=()):
        running = Running(arguments, stdout, peer, wrapper)
        self.addCleanup(running.stop)
        return running

    def start_server(self, port=None, stdout=None, peer=False, arguments=()):
        port = port or free_port()
        server = self.start(["-s", "-p%d" % port] + list(arguments), stdout, peer)
        if stdout is None:
            server.wait_for(WAITING)
        else:
            wait_until_listening(port)
        return server, port


def wait_until_listening(port, timeout=TIMEOUT):
    """Waits until something accepts connections on the port, without connecting."""
    deadline = time.monotonic() + timeout
    wanted = ":%04X" % port
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            for row in table.readlines()[1:]:
                fields = row.split()
                if fields[1].endswith(wanted) and fields[3] == "0A":  # 0A: LISTEN
                    return
        time.sleep(0.02)
    raise AssertionError("nothing listens on port %d" % port)


def send_and_close(port, byte_count, timeout=TIMEOUT):
    """Connects, sends byte_count zero bytes and closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as client:
        client.sendall(bytes(byte_count))


def sink(port, counted, reset_after=None, pause=0, address="127.0.0.1"):
    """A socket listening on address alone that accepts one connection and
    counts what arrives into counted["bytes"], or resets the connection after
    reset_after bytes (pause seconds after they came). Returns the thread,
    already started and listening."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(1)
    listener.settimeout(TIMEOUT)

    def serve():
        with listener:
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(TIMEOUT)
                total = 0
                while True:
                    data = connection.recv(65536)
                    if not data:
                        break
                    total += len(data)
                    if reset_after is not None and total >= reset_after:
                        time.sleep(pause)
                        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              RESET_ON_CLOSE)
                        break
                counted["bytes"] = total

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


def silent_listener(test):
    """A socket listening on a free port of 127.0.0.1 whose connections are
    taken and held, never read or answered: a server that does not send.
    Everything is closed when the test ends. Returns the port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held = []

    def hold():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=hold, daemon=True).start()

    def close_all():
        listener.close()
        for connection in held:
            connection.close()

    test.addCleanup(close_all)
    return listener.getsockname()[1]


# A router namespace between a client and a server namespace, as the tests of
# paths that drop make them.
ROUTED_SERVER_ADDRESS = "198.51.100.2"
CAN_MAKE_NAMESPACES = (os.geteuid() == 0 and bool(shutil.which("ip")) and
                       bool(shutil.which("tc")))


def ip(*arguments):
    subprocess.run(["ip"] + list(arguments), check=True, capture_output=True)


def make_routed_namespaces(test_class, letter, rate, queue="5ms"):
    """Makes the client, router and server namespaces of test_class (removed
    once its tests are done), the router's link to the server (device
    letter + "1b") a token bucket of rate with a queue of queue (a tc
    latency); the client's device is letter + "0a", the router's toward it
    letter + "0b". Returns the three names."""
    tag = str(os.getpid())
    names = tuple("rw%s%s-%s" % (letter, role, tag) for role in "crs")
    client, router, server = names
    for name in names:
        ip("netns", "add", name)
        ip("-n", name, "link", "set", "lo", "up")

    def remove():
        for name in names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    test_class.addClassCleanup(remove)
    for near, far, device, near_address, far_address in (
            (client, router, letter + "0", "192.0.2.2/24", "192.0.2.1/24"),
            (server, router, letter + "1", ROUTED_SERVER_ADDRESS + "/24", "198.51.100.1/24")):
        ip("link", "add", device + "a", "netns", near, "type", "veth",
           "peer", "name", device + "b", "netns", far)
        ip("-n", near, "addr", "add", near_address, "dev", device + "a")
        ip("-n", far, "addr", "add", far_address, "dev", device + "b")
        ip("-n", near, "link", "set", device + "a", "up")
        ip("-n", far, "link", "set", device + "b", "up")
        ip("-n", near, "route", "add", "default", "via", far_address.split("/")[0])
    subprocess.run(["ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
                   check=True)
    subprocess.run(["tc", "-n", router, "qdisc", "add", "dev", letter + "1b", "root", "tbf",
                    "rate", rate, "burst", "16kb", "latency", queue], check=True)
    return names


# The hello's magic, and a mode 1 or 2 hello, as the manual documents them.
HELLO_MAGIC = b"\x89RWH\r\n\x1a\n"


def hello(mode=1, piece=1024, amount=0, milliseconds=0, version=1):
    return HELLO_MAGIC + struct.pack(">BBHIQII", version, mode, 0, piece, amount, milliseconds, 0)


def resident_kilobytes(pid):
    """A Linux process's resident size, as the system counts it."""
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read()).group(1))
