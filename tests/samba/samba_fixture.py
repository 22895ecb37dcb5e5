"""A real Samba server on a GT directory, a real SMB2 client, and quorvane.

SambaServer starts /usr/sbin/smbd in the foreground on 127.0.0.1 at a free
unprivileged port, with its own smb.conf and its own lock, state, cache,
private, pid and log directories in a temporary folder; nothing of the
system's Samba setup is read or changed. smbd runs in a session of its own
(it signals its whole process group when it stops) and dies with the process
that started it; stop() ends it by its pid.

SmbClient is impacket's SMB2 connection: opens with DOS share modes, reads
and writes, and the SMB2 LOCK request, built here from impacket's structures
because its own lock helper joins the lock elements as text on Python 3.

QuorvaneRun runs the built quorvane on a pseudo-terminal of 80x25, so the
lines it prints while it waits can be read as they appear.
"""

import ctypes
import fcntl
import os
import pwd
import re
import secrets
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time

from impacket import smb3structs as smb2
from impacket.nt_errors import (STATUS_FILE_LOCK_CONFLICT, STATUS_LOCK_NOT_GRANTED,  # noqa: F401
                                STATUS_SHARING_VIOLATION, STATUS_SUCCESS)
from impacket.smbconnection import SMBConnection, SessionError

SMBD = "/usr/sbin/smbd"
SMBPASSWD = "/usr/bin/smbpasswd"
SHARE = "gt"
WAIT = 60.0  # generous: how long any one step may take before the case fails

WAITING_LINE = "Network has file locked... waiting to unlock"
CLOSING_LINE = "Thanks for using Quorvane"


_prctl = ctypes.CDLL(None, use_errno=True).prctl
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Runs in a child before exec: the child is killed when the test dies,
    even by SIGKILL (a CTest timeout), so nothing started here outlives it."""
    _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != _parent:
        os._exit(1)


_parent = os.getpid()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _group_alive(group):
    """True while a process of the group, other than a zombie, is running."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            return True
    return False


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class SambaServer:
    """smbd serving the folder `share` as [gt], with the settings that the
    README asks of a GT share: oplocks and leases off, POSIX locking on,
    strict locking on. `section`, when given, is the share's section instead
    (its [name] line and its settings, the path included), as a README
    gives it."""

    def __init__(self, top, share, section=None):
        self.top = top
        self.share = share
        self.section = section
        self.share_name = SHARE
        if section is not None:
            self.share_name = section.strip().splitlines()[0].strip().strip("[]")
        self.user = "root"
        # A password of its own: a client that reached another test's server
        # on a reused port would be refused instead of using other files.
        self.password = secrets.token_hex(12)
        self.port = None
        self.process = None
        self._user_added = False
        self._dirs = {
            name: os.path.join(top, "samba", name)
            for name in ("lock", "state", "cache", "private", "pid", "ncalrpc", "binddns", "log")
        }
        for path in self._dirs.values():
            os.makedirs(path, exist_ok=True)
        self.conf = os.path.join(top, "samba", "smb.conf")
        self.log = os.path.join(self._dirs["log"], "smbd.out")

    def _write_conf(self):
        d = self._dirs
        text = f"""[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = {self.port}
  disable netbios = yes
  lock directory = {d["lock"]}
  state directory = {d["state"]}
  cache directory = {d["cache"]}
  private dir = {d["private"]}
  pid directory = {d["pid"]}
  ncalrpc dir = {d["ncalrpc"]}
  binddns dir = {d["binddns"]}
  log file = {d["log"]}/log.%m
  log level = 1
  passdb backend = tdbsam:{d["private"]}/passdb.tdb
  rpc start on demand helpers = no
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  obey pam restrictions = no
  usershare max shares = 0

"""
        text += self.section if self.section is not None else f"""[{SHARE}]
  path = {self.share}
  read only = no
  oplocks = no
  level2 oplocks = no
  posix locking = yes
  strict locking = yes
"""
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(text)

    def start(self):
        for _ in range(3):  # a port taken between choosing and binding: another one
            self.port = _free_port()
            self._write_conf()
            if not self._user_added:
                self._add_user()
                self._user_added = True
            with open(self.log, "ab") as out:
                self.process = subprocess.Popen(
                    [SMBD, "--foreground", "--no-process-group", "--debug-stdout", "-s", self.conf],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    start_new_session=True, preexec_fn=_die_with_parent)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and self.process.poll() is None:
                if _answers(self.port):
                    return
                time.sleep(0.05)
            self.stop()
        raise RuntimeError("smbd did not start:\n" + self.log_text())

    def _add_user(self):
        subprocess.run([SMBPASSWD, "-c", self.conf, "-s", "-a", self.user],
                       input=f"{self.password}\n{self.password}\n".encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)

    def stop(self):
        if self.process is None:
            return
        pid = self.process.pid
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # Its helpers (notifyd, cleanupd, one process per client) are in the
        # process group that the new session made, whose id is smbd's pid.
        deadline = time.monotonic() + WAIT
        while _group_alive(pid):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes of smbd's group {pid} are still running")
            time.sleep(0.05)
        self.process = None

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def client(self):
        return SmbClient(self.port, self.user, self.password, self.share_name)


DENY = {
    "deny-none": smb2.FILE_SHARE_READ | smb2.FILE_SHARE_WRITE,
    "deny-write": smb2.FILE_SHARE_READ,
    "deny-read": smb2.FILE_SHARE_WRITE,
    "deny-all": 0,
}


class SmbClient:
    """One SMB2 connection to the [gt] share, as another node of the board."""

    def __init__(self, port, user, password, share=SHARE):
        self.share = share
        self.connection = SMBConnection("GTSERVER", "127.0.0.1", sess_port=port, timeout=WAIT)
        self.connection.login(user, password)
        self.tree = self.connection.connectTree(share)

    def open(self, path, share="deny-none"):
        """Opens an existing file for reading and writing; an SmbFile."""
        fid = self.connection.openFile(
            self.tree, path, desiredAccess=smb2.FILE_READ_DATA | smb2.FILE_WRITE_DATA,
            shareMode=DENY[share])
        return SmbFile(self, fid)

    def open_status(self, path, share="deny-none"):
        """The status of an open for reading and writing; the file is closed again."""
        try:
            self.open(path, share).close()
        except SessionError as e:
            return e.getErrorCode()
        return STATUS_SUCCESS

    def close(self):
        try:
            self.connection.close()
        except Exception:  # the server may be gone already
            pass


class SmbFile:
    def __init__(self, client, fid):
        self.client = client
        self.fid = fid

    def read(self, offset, length):
        return self.client.connection.readFile(self.client.tree, self.fid, offset, length)

    def write(self, offset, data):
        self.client.connection.writeFile(self.client.tree, self.fid, data, offset)

    def status_of(self, action):
        try:
            action()
        except SessionError as e:
            return e.getErrorCode()
        return STATUS_SUCCESS

    def _lock_request(self, offset, length, flags):
        element = smb2.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        request = smb2.SMB2Lock()
        request["FileID"] = self.fid
        request["LockCount"] = 1
        request["LockSequence"] = 0
        request["Locks"] = element.getData()
        server = self.client.connection.getSMBServer()
        packet = server.SMB_PACKET()
        packet["Command"] = smb2.SMB2_LOCK
        packet["TreeID"] = self.client.tree
        packet["Data"] = request
        return server.recvSMB(server.sendSMB(packet))["Status"]

    def lock(self, offset, length):
        """An exclusive lock that fails at once on a conflict; the NT status."""
        return self._lock_request(
            offset, length, smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)

    def unlock(self, offset, length):
        return self._lock_request(offset, length, smb2.SMB2_LOCKFLAG_UNLOCK)

    def close(self):
        self.client.connection.closeFile(self.client.tree, self.fid)


# The host's files, byte by byte.

def user_record(name, city, level):
    r = bytearray(176)
    r[1:1 + len(name)] = name.encode("ascii")
    r[71:71 + len(city)] = city.encode("ascii")
    r[134] = ord(level)
    for i in range(135, 176):  # bytes that quorvane must never change
        r[i] = 0xA0 + i % 16
    return bytes(r)


def header(number, subject=""):
    h = bytearray(128)
    h[1], h[2] = number % 256, number // 256
    text = subject.encode("ascii")[:30] + b"\0"
    h[65:96] = text + b" " * (31 - len(text))
    return bytes(h)


def header_numbers(ctl):
    return [ctl[i + 1] + 256 * ctl[i + 2] for i in range(0, len(ctl) - len(ctl) % 128, 128)]


def dos_lines(*lines):
    return b"".join(line.encode("ascii") + b"\r\n" for line in lines)


class GtDir:
    """D:\\GT in LAN mode: the caller JOHN SMITH (record 3, level A) has
    answered questionnaire 5 in full; each base holds the given headers."""

    CALLER_RECORD = 3
    USERS = [("SYSOP", "", "Z"), ("MARY JONES", "Boston", "A"),
             ("JOHN SMITH", "Springfield", "A"), ("PETER PAN", "Neverland", "B")]

    def __init__(self, drive, headers=1):
        self.drive = drive  # DOS_DRIVE_D
        self.root = os.path.join(drive, "GT")
        for base in ("PUBLIC", "USERS", "SYSOP"):
            os.makedirs(os.path.join(self.root, base, "GTMSGS"))
            self.write(f"{base}/MESSAGE.CTL", b"".join(header(n) for n in range(1, headers + 1)))
        self.write("QUORVANE.CNF", dos_lines(
            "reserved one", "reserved two", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP",
            "LAN", "D:\\GT", "Sysop Sam", "16"))
        self.write("GT.CNF", dos_lines("GT host configuration"))
        self.write("GTUSER.BBS", dos_lines("1 JOHN SMITH"))
        self.write("USER.CTL", b"".join(user_record(*u) for u in self.USERS))
        self.write("ANSWER5.BBS", dos_lines("<< JOHN SMITH >>", "Yes", "Blue", "."))

    def path(self, name):
        return os.path.join(self.root, *name.split("/"))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def env(self):
        return {"DOS_DRIVE_D": self.drive, "GTPATH": "D:\\GT"}


_ESCAPE = re.compile(rb"\x1b(\[[0-?]*[ -/]*[@-~]|[()][0-9A-Za-z]|.)")


def give_to_board_user(env):
    """Run as root, quorvane runs as the owner of the GT directory: every
    directory that the environment maps is given to nobody, as a sysop's
    board belongs to the account that runs it."""
    if os.geteuid() != 0:
        return
    user = pwd.getpwnam("nobody")
    for name, folder in env.items():
        if not name.startswith("DOS_DRIVE_") or not os.path.isdir(folder):
            continue
        # The folders above it, up to the temporary directory, let it pass.
        above = os.path.dirname(os.path.abspath(folder))
        while above.startswith(tempfile.gettempdir() + os.sep):
            os.chmod(above, os.stat(above).st_mode | 0o001)
            above = os.path.dirname(above)
        os.lchown(folder, user.pw_uid, user.pw_gid)
        for top, dirs, files in os.walk(folder):
            for n in dirs + files:
                os.lchown(os.path.join(top, n), user.pw_uid, user.pw_gid)


class QuorvaneRun:
    """The real quorvane on a pseudo-terminal of 80x25; what it prints is
    collected as it comes, control sequences removed."""

    def __init__(self, binary, args, env, preload=None):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        full = dict(os.environ)
        full.update(env)
        full.update(TERM="xterm", LC_ALL="C.UTF-8")
        if preload:
            full["LD_PRELOAD"] = preload
            # The preloaded library comes ahead of a sanitized build's runtime.
            full["ASAN_OPTIONS"] = full.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        give_to_board_user(env)
        self._master = master
        self._output = bytearray()
        self._changed = threading.Condition()
        self.process = subprocess.Popen([binary] + list(args), stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=slave, env=full,
                                        preexec_fn=_die_with_parent)
        os.close(slave)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self._master, 4096)
            except OSError:
                data = b""
            with self._changed:
                if not data:
                    self._done = True
                    self._changed.notify_all()
                    return
                self._output += data
                self._changed.notify_all()

    _done = False

    def text(self):
        with self._changed:
            return _ESCAPE.sub(b"", bytes(self._output)).decode("utf-8", "replace")

    def wait_for(self, what, count=1, timeout=WAIT):
        """True once `what` has been printed `count` times; False when the run
        ends or the time is up first."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if self.text().count(what) >= count:
                    return True
                left = deadline - time.monotonic()
                if self._done or left <= 0:
                    return False
                self._changed.wait(left)

    def running(self):
        return self.process.poll() is None

    def finish(self, timeout=WAIT):
        """Waits for the end of the run and of its output; its exit status."""
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout)
        return status

    def kill(self):
        """Ends the run if it is still going, and lets go of its terminal."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(WAIT)
        if self._master is not None:
            os.close(self._master)
            self._master = None
