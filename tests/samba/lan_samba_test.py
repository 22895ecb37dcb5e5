#!/usr/bin/python3
"""LAN mode beside nodes that reach the GT files through a real Samba server.

quorvane runs in LAN mode on the machine that holds the files, and another
node reaches the same files through smbd as an SMB2 client. Each case fails
when the two sides' locks do not meet. Run one case:

  lan_samba_test.py --quorvane build/bin/quorvane --pause-shim PATH LanBesideSamba.test_NAME
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def missing_parts():
    missing = []
    if not os.access("/usr/sbin/smbd", os.X_OK):
        missing.append("samba")
    try:
        import impacket  # noqa: F401
    except ImportError:
        missing.append("python3-impacket")
    return missing


OPTIONS = None


class LanBesideSamba(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from samba_fixture import SambaServer
        cls.top = tempfile.mkdtemp(prefix="gt-samba-")
        # smbd, running as root, serves the folder as the client's user does.
        os.chmod(cls.top, 0o755)
        cls.drive = os.path.join(cls.top, "share")
        os.makedirs(cls.drive)
        cls.server = SambaServer(cls.top, cls.drive)
        try:
            cls.server.start()
        except BaseException:
            cls.server.stop()
            shutil.rmtree(cls.top, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.top, ignore_errors=True)

    def setUp(self):
        from samba_fixture import GtDir
        shutil.rmtree(self.drive)
        os.makedirs(self.drive)
        self.gt = GtDir(self.drive, headers=5)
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

    def quorvane(self, *args, preload=None, env=None):
        from samba_fixture import QuorvaneRun
        run = QuorvaneRun(OPTIONS.quorvane, args, dict(self.gt.env(), **(env or {})), preload)
        self.runs.append(run)
        return run

    def assertRanToItsEnd(self, run):
        from samba_fixture import CLOSING_LINE
        self.assertEqual(run.finish(), 0)
        self.assertIn(CLOSING_LINE, run.text(), run.text())

    def test_client_record_lock_holds_quorvane(self):
        """The client locks the caller's 176 bytes of USER.CTL: quorvane waits
        as long as the lock is held and completes once it is released; what
        the client wrote meanwhile, in another record and under its lock in
        the caller's record, is kept."""
        from samba_fixture import STATUS_SUCCESS, WAITING_LINE, user_record
        caller = (self.gt.CALLER_RECORD - 1) * 176
        before = self.gt.read("USER.CTL")
        users = self.client().open("GT/USER.CTL")
        self.assertEqual(users.lock(caller, 176), STATUS_SUCCESS)

        run = self.quorvane("5", "A", "B", "0")
        # Two attempts seen: it went on waiting after the first one.
        self.assertTrue(run.wait_for(WAITING_LINE, count=2), run.text())
        self.assertTrue(run.running())
        self.assertEqual(self.gt.read("USER.CTL"), before)

        other = user_record("PETER PAN", "Client town", "C")
        users.write(3 * 176, other)
        users.write(caller + 71, b"Shelbyville\0")
        self.assertEqual(users.unlock(caller, 176), STATUS_SUCCESS)
        unlocked = time.monotonic()
        self.assertRanToItsEnd(run)
        sys.stderr.write(f"quorvane finished {time.monotonic() - unlocked:.2f} s "
                         "after the client unlocked\n")

        expected = bytearray(before)
        expected[caller + 71:caller + 83] = b"Shelbyville\0"
        expected[caller + 134] = ord("B")
        expected[3 * 176:] = other
        self.assertEqual(self.gt.read("USER.CTL"), bytes(expected))
        # The client reads what quorvane wrote: no copy of the file was kept
        # on its side.
        self.assertEqual(users.read(caller + 134, 1), b"B")
        self.assertEqual(self.gt.read("ANSWER5.SAV"), dos_answers())

    def test_quorvane_record_lock_refuses_client(self):
        """While quorvane holds the caller's record locked, the client can
        neither lock that range nor read or write it (strict locking); the
        records beside it stay free."""
        from samba_fixture import STATUS_SUCCESS, WAITING_LINE
        from impacket.nt_errors import STATUS_FILE_LOCK_CONFLICT, STATUS_LOCK_NOT_GRANTED
        caller = (self.gt.CALLER_RECORD - 1) * 176
        pause = os.path.join(self.top, "pause")
        os.makedirs(pause, exist_ok=True)
        for name in ("held", "release"):
            if os.path.exists(os.path.join(pause, name)):
                os.remove(os.path.join(pause, name))
        before = self.gt.read("USER.CTL")
        users = self.client().open("GT/USER.CTL")

        run = self.quorvane("5", "A", "B", "0", preload=OPTIONS.pause_shim,
                            env={"GT_PAUSE_AT_LOCK": f"{caller}:176:{pause}"})
        self.assertTrue(wait_for_file(os.path.join(pause, "held"), run), run.text())
        refused = (STATUS_LOCK_NOT_GRANTED, STATUS_FILE_LOCK_CONFLICT)
        self.assertIn(users.lock(caller, 176), refused)
        self.assertIn(users.lock(caller + 134, 1), refused)
        self.assertEqual(users.status_of(lambda: users.write(caller + 134, b"X")),
                         STATUS_FILE_LOCK_CONFLICT)
        self.assertEqual(users.status_of(lambda: users.read(caller, 176)),
                         STATUS_FILE_LOCK_CONFLICT)
        for neighbour in (caller - 176, caller + 176):
            self.assertEqual(users.lock(neighbour, 176), STATUS_SUCCESS)
            self.assertEqual(users.unlock(neighbour, 176), STATUS_SUCCESS)

        open(os.path.join(pause, "release"), "w").close()
        self.assertRanToItsEnd(run)
        self.assertNotIn(WAITING_LINE, run.text())
        expected = bytearray(before)
        expected[caller + 134] = ord("B")
        self.assertEqual(self.gt.read("USER.CTL"), bytes(expected))
        self.assertEqual(users.lock(caller, 176), STATUS_SUCCESS)

    def test_client_header_lock_holds_the_post(self):
        """The client holds MESSAGE.CTL's first bytes locked: quorvane's post
        waits; the client appends a header under its lock and lets go;
        quorvane posts with the next number; the client appends again under
        its lock: every number is given once."""
        from samba_fixture import STATUS_SUCCESS, WAITING_LINE, header, header_numbers
        headers = self.client().open("GT/SYSOP/MESSAGE.CTL")

        def append_under_lock(subject):
            self.assertEqual(headers.lock(0, 128), STATUS_SUCCESS)
            return append_header(subject)

        def append_header(subject):
            size = len(self.gt.read("SYSOP/MESSAGE.CTL"))
            last = header_numbers(headers.read(size - 128, 128))[0]
            headers.write(size, header(last + 1, subject))
            self.assertEqual(headers.unlock(0, 128), STATUS_SUCCESS)

        self.assertEqual(headers.lock(0, 128), STATUS_SUCCESS)
        run = self.quorvane("5", "A", "B", "1")
        self.assertTrue(run.wait_for(WAITING_LINE, count=2), run.text())
        self.assertTrue(run.running())
        self.assertEqual(header_numbers(self.gt.read("SYSOP/MESSAGE.CTL")), [1, 2, 3, 4, 5])
        append_header("from the client")
        self.assertRanToItsEnd(run)
        append_under_lock("again from the client")

        ctl = self.gt.read("SYSOP/MESSAGE.CTL")
        self.assertEqual(header_numbers(ctl), [1, 2, 3, 4, 5, 6, 7, 8])
        subjects = [ctl[i + 65:i + 96].split(b"\0")[0] for i in range(5 * 128, len(ctl), 128)]
        self.assertEqual(subjects[0], b"from the client")
        self.assertEqual(subjects[2], b"again from the client")
        self.assertEqual(subjects[1], b"Questionnaire Activity")
        # Message 7 is quorvane's: its body is slot 6 of group 1.
        self.assertIn(b"\x18SOM6\r\n", self.gt.read("SYSOP/GTMSGS/00001.MES"))

    def test_client_share_mode_is_not_seen(self):
        """The known limit: Samba keeps a client's share mode in its own
        database, where quorvane's share modes are not. A client that holds
        MESSAGE.CTL deny-write does not hold quorvane up; only its byte-range
        locks do (the case above), so a host in LAN mode must lock what it
        writes."""
        from samba_fixture import WAITING_LINE, header_numbers
        from impacket.nt_errors import STATUS_SHARING_VIOLATION
        headers = self.client().open("GT/SYSOP/MESSAGE.CTL", share="deny-write")
        # Samba does hold the client's deny-write against its other clients.
        self.assertEqual(self.client().open_status("GT/SYSOP/MESSAGE.CTL"),
                         STATUS_SHARING_VIOLATION)

        run = self.quorvane("5", "A", "B", "1")
        self.assertRanToItsEnd(run)
        self.assertNotIn(WAITING_LINE, run.text())
        ctl = self.gt.read("SYSOP/MESSAGE.CTL")
        self.assertEqual(header_numbers(ctl), [1, 2, 3, 4, 5, 6])
        # quorvane appended beneath the client's deny-write, and the client sees it.
        self.assertEqual(header_numbers(headers.read(5 * 128, 128)), [6])


def dos_answers():
    from samba_fixture import dos_lines
    return dos_lines("<< JOHN SMITH >>", "Yes", "Blue", ".")


def wait_for_file(path, run, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and run.running():
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return os.path.exists(path)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quorvane", required=True)
    parser.add_argument("--pause-shim", required=True)
    OPTIONS, rest = parser.parse_known_args()
    missing = missing_parts()
    if missing:
        print(f"missing {', '.join(missing)} (scripts/setup installs them)")
        # Where the setup has run, a missing part is a failure, not a skip.
        sys.exit(1 if os.environ.get("CI") else SKIP)
    if os.geteuid() != 0:
        print("skipped: smbd has to run as root to serve the files")
        sys.exit(SKIP)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
