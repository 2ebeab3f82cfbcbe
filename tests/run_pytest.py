"""Runs pytest as "python3 -m pytest ARGS..." does, with no cache and with
its temporary directories (tmp_path and the like, and TMPDIR for the tests
and what they start) under one directory of its own in TMPDIR, removed when
pytest ends, whatever its result: a run leaves nothing behind (pytest's
default keeps the last three runs' base directories, hundreds of MB with the
installed prefix's). CTest runs each test_*.py through it."""
import os
import shutil
import signal
import sys
import tempfile

import pytest


def main(args):
    base = tempfile.mkdtemp(prefix="qv_pytest.")
    scratch = os.path.join(base, "scratch")
    os.mkdir(scratch)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = None  # taken from TMPDIR again
    # A termination (SIGTERM: timeout(1), a stopped run) removes it and ends
    # the run at once: an exception raised here would only fail the test that
    # runs, and pytest would go on with the next. CTest's time limit kills the
    # process (SIGKILL), which leaves the directory in TMPDIR.
    def terminated(*_):
        shutil.rmtree(base, ignore_errors=True)
        os._exit(128 + signal.SIGTERM)
    signal.signal(signal.SIGTERM, terminated)
    try:
        return pytest.main(["-p", "no:cacheprovider", "--basetemp", os.path.join(base, "tmp")] + args)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    # As with "python3 -m pytest": the working directory first on the path,
    # not this script's.
    sys.path[0] = os.getcwd()
    sys.exit(int(main(sys.argv[1:])))
