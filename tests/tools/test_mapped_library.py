"""The watch of the library the positive side's processes mapped
(tools/mapped_library.py): it names the file a process of the group has
mapped, with the hash of what was mapped, never of what the path names
later; and it ends, saying why, when the group ends without such a mapping
or when it is told to stop."""

import ctypes.util
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import mapped_library

TOOL = os.path.join(os.path.dirname(os.path.abspath(mapped_library.__file__)), "mapped_library.py")
# Loads the library named by its argument, says so, and waits for its input to close.
LOADER = "import ctypes, sys; ctypes.CDLL(sys.argv[1]); print('loaded', flush=True); sys.stdin.read()"


@pytest.fixture
def library(tmp_path):
    """A shared library file under the library's name (a copy of zlib's)."""
    found = ctypes.util.find_library("z")
    source = next((os.path.join(d, found) for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                                                    "/usr/lib") if found and os.path.exists(os.path.join(d, found))),
                  None)
    if source is None:
        pytest.skip("no zlib to stand in for the library")
    path = tmp_path / "lib" / "libquorvela.so.1"
    path.parent.mkdir()
    shutil.copyfile(source, path)
    return path


@pytest.fixture
def group():
    """Starts a process in a process group of its own; ended after the test."""
    started = []

    def start(code, *args):
        proc = subprocess.Popen([sys.executable, "-c", code] + [str(a) for a in args], start_new_session=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(proc)
        return proc
    yield start
    for proc in started:
        proc.kill()
        proc.wait(timeout=60)


def catches_term(pid):
    with open("/proc/%d/status" % pid) as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(caught & (1 << (signal.SIGTERM - 1)))


def watch(pgid, out, bound=120, stop_after=None):
    proc = subprocess.Popen([sys.executable, TOOL, "--group", str(pgid), "--out", str(out), "--bound", str(bound)])
    if stop_after is not None:
        stop_after()
        # Once it catches SIGTERM (before, the signal would just end it).
        deadline = time.monotonic() + 60
        while not catches_term(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=bound + 60) == 0
    with open(out) as f:
        return json.load(f)


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def replace(path, content):
    (path.parent / "next").write_bytes(content)
    os.replace(path.parent / "next", path)


def test_the_mapped_file_is_named_and_hashed(library, group, tmp_path):
    original = sha256(library)
    proc = group(LOADER, library)
    assert proc.stdout.readline() == "loaded\n"
    seen = watch(proc.pid, tmp_path / "seen.json")
    assert seen["pid"] == proc.pid and seen["path"] == str(library)
    assert seen["sha256"] == original and seen["size"] == os.path.getsize(library)
    assert seen["read_through"] in ("map_files", "path")
    assert seen["inode"] == os.stat(library).st_ino


def test_a_file_replaced_before_the_watch_is_not_taken_for_the_one_mapped(library, group, tmp_path):
    original = sha256(library)
    proc = group(LOADER, library)
    assert proc.stdout.readline() == "loaded\n"
    replace(library, b"the next drop")
    seen = watch(proc.pid, tmp_path / "seen.json")
    if seen.get("read_through") == "map_files":  # the mapped file itself
        assert seen["sha256"] == original
    else:  # without the right to read map_files, the path no longer names the file mapped
        assert "sha256" not in seen and "no longer" in seen["hash_problem"], seen


@pytest.mark.parametrize("replaced", [False, True])
def test_without_map_files_the_path_is_read_only_while_it_names_the_mapped_inode(library, group, monkeypatch,
                                                                                 replaced):
    original = sha256(library)
    proc = group(LOADER, library)
    assert proc.stdout.readline() == "loaded\n"
    mapping = mapped_library.library_mapping(proc.pid)
    assert mapping is not None and mapping[3] == str(library)
    if replaced:
        replace(library, b"the next drop")
    real_open = open

    def no_map_files(path, *args, **kwargs):
        if "/map_files/" in str(path):
            raise PermissionError(1, "Operation not permitted")
        return real_open(path, *args, **kwargs)
    monkeypatch.setattr(mapped_library, "open", no_map_files, raising=False)
    seen = mapped_library.identify(proc.pid, mapping)
    if replaced:
        assert "sha256" not in seen
        assert "Operation not permitted" in seen["hash_problem"] and "no longer the file mapped" in seen["hash_problem"]
    else:
        assert seen["read_through"] == "path" and seen["sha256"] == original


def test_a_group_that_ends_without_the_library_ends_the_watch(group, tmp_path):
    proc = group("print('up', flush=True)")
    seen = watch(proc.pid, tmp_path / "seen.json")
    assert "no process of the positive side's process group %d had libquorvela.so* mapped" % proc.pid \
        in seen["unknown"]


def test_the_watch_ends_when_told_and_says_why(group, tmp_path):
    proc = group("import sys; print('up', flush=True); sys.stdin.read()")
    seen = watch(proc.pid, tmp_path / "seen.json", stop_after=lambda: proc.stdout.readline())
    assert "ended before any process of its group %d was seen" % proc.pid in seen["unknown"]
