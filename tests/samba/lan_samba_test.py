#!/usr/bin/python3
"""LAN mode beside nodes that reach the GT files through a real Samba server.

quorvane runs in LAN mode on the machine that holds the files, and another
node reaches the same files through smbd as an SMB2 client. Each case fails
when the locks of the two sides do not meet; the last two pin the known
limit, that share modes do not cross. Run one case:

  lan_samba_test.py --quorvane QUORVANE --pause-shim SHIM LanBesideSamba.test_NAME
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

OPTIONS = None
fx = None  # samba_fixture, imported once its parts are known to be there
samba_start = None  # imported once no bytecode is written

RECORD = 176
HEADER = 128
WHOLE_FILE = 2**32 - 1  # the whole-file lock of MESSAGE.CTL


class LanBesideSamba(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        samba_start.serve(cls, fx, "gt-samba-", "share")

    @classmethod
    def tearDownClass(cls):
        samba_start.unserve(cls)

    def setUp(self):
        shutil.rmtree(self.drive)
        os.makedirs(self.drive)
        self.gt = fx.GtDir(self.drive, headers=5)
        self.caller = (self.gt.CALLER_RECORD - 1) * RECORD
        self.runs = []
        self.clients = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for client in self.clients:
            client.close()

    def client(self):
        c = self.server.client()
        self.clients.append(c)
        return c

    def quorvane(self, *args):
        run = fx.QuorvaneRun(OPTIONS.quorvane, args, self.gt.env())
        self.runs.append(run)
        return run

    def quorvane_paused_at_lock(self, offset, length, *args):
        """quorvane, held just after it has taken the lock of (offset,
        length); the function that lets it go on."""
        pause = tempfile.mkdtemp(dir=self.top)
        os.chmod(pause, 0o777)  # quorvane, started as root, runs as the board's owner
        env = dict(self.gt.env(), GT_PAUSE_AT_LOCK=f"{offset}:{length}:{pause}")
        run = fx.QuorvaneRun(OPTIONS.quorvane, args, env, preload=OPTIONS.pause_shim)
        self.runs.append(run)
        self.assertTrue(wait_for_file(os.path.join(pause, "held"), run), run.text())
        return run, lambda: open(os.path.join(pause, "release"), "w").close()

    def assertRanToItsEnd(self, run):
        self.assertEqual(run.finish(), 0)
        self.assertIn(fx.CLOSING_LINE, run.text(), run.text())

    def assertWaitsAndHolds(self, run, name, before):
        # Two attempts seen: it went on waiting after the first one.
        self.assertTrue(run.wait_for(fx.WAITING_LINE, count=2), run.text())
        self.assertTrue(run.running())
        self.assertEqual(self.gt.read(name), before)

    def test_client_record_lock_holds_quorvane(self):
        """The client locks the caller's 176 bytes of USER.CTL: quorvane waits
        as long as the lock is held and completes once it is released; what
        the client wrote meanwhile, in another record and under its lock in
        the caller's record, is kept."""
        before = self.gt.read("USER.CTL")
        users = self.client().open("GT/USER.CTL")
        self.assertEqual(users.lock(self.caller, RECORD), fx.STATUS_SUCCESS)

        run = self.quorvane("5", "A", "B", "0")
        self.assertWaitsAndHolds(run, "USER.CTL", before)
        other = fx.user_record("PETER PAN", "Client town", "C")
        users.write(3 * RECORD, other)
        users.write(self.caller + 71, b"Shelbyville\0")
        self.assertEqual(users.unlock(self.caller, RECORD), fx.STATUS_SUCCESS)
        unlocked = time.monotonic()
        self.assertRanToItsEnd(run)
        sys.stderr.write(f"quorvane finished {time.monotonic() - unlocked:.2f} s "
                         "after the client unlocked\n")

        expected = bytearray(before)
        expected[self.caller + 71:self.caller + 83] = b"Shelbyville\0"
        expected[self.caller + 134] = ord("B")
        expected[3 * RECORD:] = other
        self.assertEqual(self.gt.read("USER.CTL"), bytes(expected))
        # The client reads what quorvane wrote: nothing of the file was kept
        # in a cache on its side.
        self.assertEqual(users.read(self.caller + 134, 1), b"B")
        self.assertEqual(self.gt.read("ANSWER5.SAV"),
                         fx.dos_lines("<< JOHN SMITH >>", "Yes", "Blue", "."))

    def test_quorvane_record_lock_refuses_client(self):
        """While quorvane holds the caller's record locked, the client can
        neither lock that range nor read or write it (strict locking); the
        records beside it stay free."""
        before = self.gt.read("USER.CTL")
        users = self.client().open("GT/USER.CTL")
        run, release = self.quorvane_paused_at_lock(self.caller, RECORD, "5", "A", "B", "0")

        self.assertEqual(users.lock(self.caller, RECORD), fx.STATUS_LOCK_NOT_GRANTED)
        self.assertEqual(users.lock(self.caller + 134, 1), fx.STATUS_LOCK_NOT_GRANTED)
        self.assertEqual(users.status_of(lambda: users.write(self.caller + 134, b"X")),
                         fx.STATUS_FILE_LOCK_CONFLICT)
        self.assertEqual(users.status_of(lambda: users.read(self.caller, RECORD)),
                         fx.STATUS_FILE_LOCK_CONFLICT)
        for neighbour in (self.caller - RECORD, self.caller + RECORD):
            self.assertEqual(users.lock(neighbour, RECORD), fx.STATUS_SUCCESS)
            self.assertEqual(users.unlock(neighbour, RECORD), fx.STATUS_SUCCESS)

        release()
        self.assertRanToItsEnd(run)
        self.assertNotIn(fx.WAITING_LINE, run.text())
        expected = bytearray(before)
        expected[self.caller + 134] = ord("B")
        self.assertEqual(self.gt.read("USER.CTL"), bytes(expected))
        self.assertEqual(users.lock(self.caller, RECORD), fx.STATUS_SUCCESS)

    def test_client_header_lock_holds_the_post(self):
        """The client holds MESSAGE.CTL's first bytes locked: quorvane's post
        waits; the client appends a header under its lock and lets go;
        quorvane posts with the next number; the client appends again under
        its lock: every number is given once."""
        headers = self.client().open("GT/SYSOP/MESSAGE.CTL")

        def append_and_unlock(subject):
            size = len(headers.read(0, 1 << 16))
            last = fx.header_numbers(headers.read(size - HEADER, HEADER))[0]
            headers.write(size, fx.header(last + 1, subject))
            self.assertEqual(headers.unlock(0, HEADER), fx.STATUS_SUCCESS)

        self.assertEqual(headers.lock(0, HEADER), fx.STATUS_SUCCESS)
        run = self.quorvane("5", "A", "B", "1")
        self.assertWaitsAndHolds(run, "SYSOP/MESSAGE.CTL", self.gt.read("SYSOP/MESSAGE.CTL"))
        append_and_unlock("from the client")
        self.assertRanToItsEnd(run)
        self.assertEqual(headers.lock(0, HEADER), fx.STATUS_SUCCESS)
        append_and_unlock("again from the client")

        ctl = self.gt.read("SYSOP/MESSAGE.CTL")
        self.assertEqual(fx.header_numbers(ctl), [1, 2, 3, 4, 5, 6, 7, 8])
        subjects = [ctl[i + 65:i + 96].split(b"\0")[0] for i in range(5 * HEADER, len(ctl), HEADER)]
        self.assertEqual(subjects,
                         [b"from the client", b"Questionnaire Activity", b"again from the client"])
        # Message 7 is quorvane's: its body is slot 6 of group 1.
        self.assertIn(b"\x18SOM6\r\n", self.gt.read("SYSOP/GTMSGS/00001.MES"))

    def test_client_share_mode_is_not_seen(self):
        """The known limit, one way: Samba keeps a client's share mode in its
        own database. A client that holds MESSAGE.CTL deny-write does not
        hold quorvane up; only its locks do (the case above)."""
        headers = self.client().open("GT/SYSOP/MESSAGE.CTL", share="deny-write")
        # Samba does hold the client's deny-write against its other clients.
        self.assertEqual(self.client().open_status("GT/SYSOP/MESSAGE.CTL"),
                         fx.STATUS_SHARING_VIOLATION)

        run = self.quorvane("5", "A", "B", "1")
        self.assertRanToItsEnd(run)
        self.assertNotIn(fx.WAITING_LINE, run.text())
        self.assertEqual(fx.header_numbers(self.gt.read("SYSOP/MESSAGE.CTL")),
                         [1, 2, 3, 4, 5, 6])
        # Appended beneath the client's deny-write, and the client reads it.
        self.assertEqual(fx.header_numbers(headers.read(5 * HEADER, HEADER)), [6])

    def test_quorvane_share_mode_is_not_seen(self):
        """The known limit, the other way: while quorvane holds MESSAGE.CTL
        deny-write and locked, a client still opens it for writing, even
        deny-all; only the lock keeps it out of the bytes."""
        run, release = self.quorvane_paused_at_lock(0, WHOLE_FILE, "5", "A", "B", "1")
        client = self.client()
        for share in ("deny-none", "deny-all"):
            self.assertEqual(client.open_status("GT/SYSOP/MESSAGE.CTL", share),
                             fx.STATUS_SUCCESS, share)
        headers = client.open("GT/SYSOP/MESSAGE.CTL")
        self.assertEqual(headers.lock(0, HEADER), fx.STATUS_LOCK_NOT_GRANTED)

        release()
        self.assertRanToItsEnd(run)
        self.assertEqual(fx.header_numbers(self.gt.read("SYSOP/MESSAGE.CTL")),
                         [1, 2, 3, 4, 5, 6])


def wait_for_file(path, run, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and run.running():
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return os.path.exists(path)


def main():
    global OPTIONS, fx, samba_start
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quorvane", required=True)
    parser.add_argument("--pause-shim", required=True)
    sys.dont_write_bytecode = True  # nothing is written into the source tree
    import samba_start
    OPTIONS, fx, rest = samba_start.start(parser)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
