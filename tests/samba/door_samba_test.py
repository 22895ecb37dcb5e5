#!/usr/bin/python3
"""The door for a DOS PC on a Samba share: the README's share settings served
by a real smbd, the real gtdoor serve on the spool, and a real SMB2 client
(impacket) in the DOS side's place doing what GTDOOR.COM does: the request
written and renamed, the status read, the screen read by its change file,
the keys written. Prints the times it measured.

  door_samba_test.py --gtdoor GTDOOR --quorvane QUORVANE --linedrop LINEDROP \\
      --readme docs/DOOR.md [DoorOverSamba.test_NAME]
"""

import argparse
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

OPTIONS = None
STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034
fx = None  # samba_fixture, imported once its parts are known to be there
samba_start = None  # imported once no bytecode is written

RECORD = 176
NODE = 1
# The service's user (the README's gtbbs): the service never runs the
# programs as root, and the share forces this user, so the files are its own
# (not nobody: Samba takes that for its guest account and refuses writes).
SERVICE_USER = "daemon"
ROWS, COLUMNS = 25, 80


def readme_share_section(readme, drive, user):
    """The [bbs] section of the door's page (docs/DOOR.md, which the README
    maps), for this share and user."""
    with open(readme, encoding="utf-8") as f:
        door = f.read()
    blocks, block = [], None
    for line in door.splitlines():
        if line.strip().startswith("```"):
            if block is None:
                block = []
            else:
                blocks.append(block)
                block = None
            continue
        if block is not None:
            block.append(line.strip())
    for b in blocks:
        if b and b[0] == "[bbs]":
            lines = [b[0]]
            for line in b[1:]:
                key, _, value = line.partition("=")
                key, value = key.strip(), value.strip()
                if key == "path":
                    value = value.replace("/srv/bbs", drive)
                if key == "force user":
                    value = user
                lines.append(f"  {key} = {value}")
            return "\n".join(lines) + "\n"
    raise AssertionError("the door page has no [bbs] share")


class DosSide:
    """GTDOOR.COM's side of the spool through an SMB client: names in the
    share, the spool at GT/DOOR."""

    def __init__(self, client, node):
        self.client = client
        self.connection = client.connection
        self.tree = client.tree
        self.base = f"GT\\DOOR\\NODE{node:02d}."
        self.node = node
        self.shown = None  # the change record of the screen shown
        self.cells = bytearray(b" \x07" * (ROWS * COLUMNS))
        self.bytes_read = 0
        self.keys = 0

    def write(self, ext, data):
        fid = self.connection.createFile(
            self.tree, self.base + ext,
            desiredAccess=fx.smb2.FILE_READ_DATA | fx.smb2.FILE_WRITE_DATA | fx.smb2.DELETE,
            shareMode=fx.smb2.FILE_SHARE_READ | fx.smb2.FILE_SHARE_WRITE,
            creationDisposition=fx.smb2.FILE_OVERWRITE_IF)
        self.connection.writeFile(self.tree, fid, data, 0)
        self.connection.closeFile(self.tree, fid)

    def read(self, ext, offset, length):
        """The bytes at offset, or None when the file is not there."""
        try:
            fid = self.connection.openFile(
                self.tree, self.base + ext, desiredAccess=fx.smb2.FILE_READ_DATA,
                shareMode=fx.smb2.FILE_SHARE_READ | fx.smb2.FILE_SHARE_WRITE
                | fx.smb2.FILE_SHARE_DELETE)
        except fx.SessionError as e:
            if e.getErrorCode() == STATUS_OBJECT_NAME_NOT_FOUND:
                return None
            raise
        try:
            data = self.connection.readFile(self.tree, fid, offset, length)
        finally:
            self.connection.closeFile(self.tree, fid)
        self.bytes_read += len(data)
        return data

    def request(self, request_id, program, tail):
        """The request as GTDOOR.COM writes it for GTDOOR PROGRAM TAIL:
        NODEnn.TMP renamed to NODEnn.REQ; the tail is every byte after the
        program word, the blank after it included."""
        text = f"GTDOOR1\r\n{self.node:02d}\r\n{request_id:08X}\r\n{program}\r\n {tail}\r\n"
        self.write("TMP", text.encode("ascii"))
        self.connection.rename(self.client.share, self.base + "TMP", self.base + "REQ")

    def status(self, request_id):
        """(state, exit status, text) of this request, or None."""
        data = self.read("STA", 0, 80)
        if data is None or len(data) != 80 or data[:4] != b"GTDS":
            return None
        if struct.unpack_from("<I", data, 4)[0] != request_id:
            return None
        return data[8], data[9], data[16:].split(b"\0")[0].decode("ascii")

    def screen(self):
        """Brings the cells up to date as GTDOOR.COM does: the generation
        first, then the change file's rows and only the rows that changed."""
        generation = self.read("GEN", 0, 2)
        if generation is None or len(generation) != 2:
            return
        if self.shown is not None and generation == self.shown[:2]:
            return
        changes = generation + (self.read("GEN", 2, 50) or b"")
        if len(changes) != 52:
            return
        for row in range(ROWS):
            at = 2 + 2 * row
            if self.shown is not None and changes[at:at + 2] == self.shown[at:at + 2]:
                continue
            data = self.read("SCR", row * 2 * COLUMNS, 2 * COLUMNS)
            if data is None or len(data) != 2 * COLUMNS:
                return
            self.cells[row * 2 * COLUMNS:(row + 1) * 2 * COLUMNS] = data
        self.shown = changes

    def text(self):
        return "\n".join(bytes(self.cells[r * 160:(r + 1) * 160:2]).decode("cp437")
                         for r in range(ROWS))

    def key(self):
        """One key press (Enter), as GTDOOR.COM passes it on."""
        self.keys += 1
        self.write("KEY", struct.pack("<HBB", self.keys, 13, 0x1C))


def wait_until(what, timeout=30.0, every=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(every)
    return what()


class DoorOverSamba(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The folder above the board 0755, as /srv is.
        samba_start.serve(
            cls, fx, "gt-door-samba-", "bbs",
            section_of=lambda drive: readme_share_section(OPTIONS.readme, drive, SERVICE_USER),
            top_mode=0o755)

    @classmethod
    def tearDownClass(cls):
        samba_start.unserve(cls)

    def setUp(self):
        self.gt = fx.GtDir(self.drive)
        os.makedirs(self.gt.path("DOOR"))
        owner = pwd.getpwnam(SERVICE_USER)
        for where, dirs, files in os.walk(self.drive):
            for name in [where] + [os.path.join(where, n) for n in dirs + files]:
                os.lchown(name, owner.pw_uid, owner.pw_gid)
        self.log = os.path.join(self.top, "gtdoor.log")
        config = os.path.join(self.top, "gtdoor.conf")
        with open(config, "w", encoding="ascii") as f:
            f.write(f"spool {self.gt.path('DOOR')}\nquorvane {OPTIONS.quorvane}\n"
                    f"linedrop {OPTIONS.linedrop}\nuser {SERVICE_USER}\nnodes 2\nframe-ms 20\n"
                    f"env GTPATH=D:\\GT\nenv DOS_DRIVE_D={self.drive}\nenv LC_ALL=C.UTF-8\n"
                    + "".join(f"env LINEDROP_COM{n}=none\n" for n in range(1, 5)))
        with open(self.log, "wb") as out:
            self.service = subprocess.Popen([OPTIONS.gtdoor, "serve", config],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                            preexec_fn=fx._die_with_parent)
        self.assertTrue(wait_until(lambda: "serving" in self.service_log()), self.service_log())
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.service.send_signal(signal.SIGTERM)
        self.service.wait(timeout=fx.WAIT)
        shutil.rmtree(self.drive)
        os.makedirs(self.drive)

    def service_log(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def client(self):
        c = self.server.client()
        self.clients.append(c)
        return c

    def test_a_run_through_the_share(self):
        """A refused request is answered through the share; a request by
        rename starts quorvane, whose screen the client reads row by row
        while it waits for the caller's record that another client holds; a
        key written through the share ends a wait early; when the record is
        let go the run ends, errorlevel 0, and the caller is upgraded."""
        dos = DosSide(self.client(), NODE)
        # A request the service refuses: the reason comes back.
        dos.request(0x0BAD, "QUORVANE", "5 A B ..\\X")
        refused = wait_until(lambda: dos.status(0x0BAD))
        self.assertEqual(refused, (3, 255, "path characters in a word"), self.service_log())

        users = self.client().open("GT/USER.CTL")
        caller = (self.gt.CALLER_RECORD - 1) * RECORD
        self.assertEqual(users.lock(caller, RECORD), fx.STATUS_SUCCESS)

        asked = time.monotonic()
        dos.request(0x1234ABCD, "QUORVANE", "5 A B 3")
        self.assertEqual(wait_until(lambda: dos.status(0x1234ABCD)), (1, 0, "QUORVANE 5 A B 3"),
                         self.service_log())
        running_ms = (time.monotonic() - asked) * 1000

        def waiting_lines():
            dos.screen()
            return dos.text().count(fx.WAITING_LINE)

        self.assertTrue(wait_until(lambda: waiting_lines() >= 1), dos.text())
        screen_ms = (time.monotonic() - asked) * 1000
        self.assertIn("Requesting an upgrade from 'A' to 'B'", dos.text())
        key_ms = []
        for _ in range(3):
            before = waiting_lines()
            pressed = time.monotonic()
            dos.key()
            self.assertTrue(wait_until(lambda: waiting_lines() > before, timeout=5), dos.text())
            key_ms.append((time.monotonic() - pressed) * 1000)
        # A screen that keeps still is read no further than its generation.
        dos.screen()
        quiet = dos.bytes_read
        for _ in range(5):
            dos.screen()
        self.assertLessEqual(dos.bytes_read - quiet, 5 * 2 + 2 * 4 * 160 + 52,
                             "a still screen read again")

        self.assertEqual(users.unlock(caller, RECORD), fx.STATUS_SUCCESS)
        released = time.monotonic()
        ended = wait_until(lambda: (s := dos.status(0x1234ABCD)) and s[0] != 1 and s)
        ended_ms = (time.monotonic() - released) * 1000
        self.assertEqual(ended[:2], (2, 0), self.service_log())
        dos.screen()
        self.assertIn(fx.CLOSING_LINE, dos.text())
        # The rows read one by one add up to the image on disk.
        with open(self.gt.path("DOOR/NODE01.SCR"), "rb") as f:
            self.assertEqual(bytes(dos.cells), f.read()[:4000])
        self.assertEqual(users.read(caller + 134, 1), b"B")
        sys.stderr.write(
            f"through smbd: request -> running seen {running_ms:.0f} ms, -> first screen "
            f"{screen_ms:.0f} ms; key -> its effect seen "
            f"{', '.join(f'{k:.0f}' for k in key_ms)} ms; record let go -> end seen "
            f"{ended_ms:.0f} ms; {dos.bytes_read} bytes read in all\n")


def main():
    global OPTIONS, fx, samba_start
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--gtdoor", "--quorvane", "--linedrop", "--readme"):
        parser.add_argument(option, required=True)
    sys.dont_write_bytecode = True  # nothing is written into the source tree
    import samba_start
    OPTIONS, fx, rest = samba_start.start(parser)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
