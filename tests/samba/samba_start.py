"""What every Samba test script does before its cases, and what every case
class does around them.

start() reads the script's options, skips (status 77) where smbd, impacket
or root are missing (fails instead under CI, where the setup has run), makes a
stop from outside run the clean-ups that end smbd, and only then imports
samba_fixture, which needs impacket. serve() and unserve() are a case class's
setUpClass and tearDownClass: a temporary folder, the share's folder in it
and smbd started on that.

Imported by the scripts after sys.dont_write_bytecode is set, so nothing is
written into the source tree.
"""

import os
import shutil
import signal
import sys
import tempfile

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


def start(parser):
    """The script's options, the fixture module, and the words left for
    unittest."""
    options, rest = parser.parse_known_args()
    missing = missing_parts()
    if missing:
        print(f"missing {', '.join(missing)} (scripts/setup installs them)")
        # Where the setup has run, a missing part is a failure, not a skip.
        sys.exit(1 if os.environ.get("CI") else SKIP)
    if os.geteuid() != 0:
        print("skipped: smbd has to run as root to serve the files")
        sys.exit(SKIP)
    # A stop from outside still runs the clean-ups that end smbd.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import samba_fixture
    return options, samba_fixture, rest


def serve(cls, fx, prefix, share, section_of=None, top_mode=None):
    """Sets cls.top (a temporary folder, of top_mode when given), cls.drive
    (the folder share in it) and cls.server (smbd serving cls.drive, with the
    share section section_of(cls.drive) when given). A server that does not
    start is stopped and the folder removed before the error goes on."""
    cls.top = tempfile.mkdtemp(prefix=prefix)
    cls.drive = os.path.join(cls.top, share)
    os.makedirs(cls.drive)
    if top_mode is not None:
        os.chmod(cls.top, top_mode)
    section = section_of(cls.drive) if section_of else None
    cls.server = fx.SambaServer(cls.top, cls.drive, section=section)
    try:
        cls.server.start()
    except BaseException:
        cls.server.stop()
        shutil.rmtree(cls.top, ignore_errors=True)
        raise


def unserve(cls):
    """Ends what serve() started and removes its folder."""
    cls.server.stop()
    shutil.rmtree(cls.top, ignore_errors=True)
