#!/usr/bin/env python3
"""Which library file the positive side's processes really loaded: watches a
process group until one of its processes has libquorvela.so mapped, and
writes what that mapping is, as JSON, to a file.

  mapped_library.py --group PGID --out FILE [--bound SECS]

The file the process mapped is read through /proc/PID/map_files (the mapped
file itself, whatever has become of its path since), else through its path
while that still names the device and inode that were mapped; either way it
is hashed at once, as the process runs, so that a library replaced later in
the run (an installation of the next one into the same prefix) is not taken
for the one the tests ran against. The watch ends when the library is seen,
when no process of the group is left, at the bound, or on SIGTERM; the file
then says why nothing was seen. Written whole or not at all.

The JSON object holds "pid", "path" (the mapped file's path, as the kernel
names it), "device", "inode", "size", "sha256", "soname" and "read_through"
("map_files" or "path"), or "unknown" (why the library is not known), and
"hash_problem" when the mapping was seen but could not be read.
"""

import argparse
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

LIBRARY_PREFIX = "libquorvela.so"
POLL_SECONDS = 0.05

_stop = False


def _on_term(signum, frame):
    global _stop
    _stop = True


def group_members(group):
    """The pids of the live processes in a process group (a zombie has
    nothing mapped any more)."""
    out = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return out
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 2 and fields[2] == str(group).encode() and fields[0] not in (b"Z", b"X"):
            out.append(int(name))
    return out


def alive(pid):
    """The process exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:][:1] not in (b"Z", b"X", b"")


def library_mapping(pid):
    """(range, device, inode, path) of the process's first mapping of a
    libquorvela.so file, or None."""
    try:
        with open("/proc/%d/maps" % pid, "r", encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                parts = line.rstrip("\n").split(None, 5)
                if len(parts) < 6:
                    continue
                path = parts[5]
                if os.path.basename(path).startswith(LIBRARY_PREFIX):
                    return parts[0], parts[3], int(parts[4]), path
    except (OSError, ValueError):
        return None
    return None


def digest(f):
    h, size = hashlib.sha256(), 0
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
        size += len(block)
    return h.hexdigest(), size


def elf_soname(path):
    """The SONAME of a shared library file, or None."""
    try:
        run = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, timeout=60, errors="replace")
    except (OSError, subprocess.SubprocessError):
        return None
    m = re.search(r"\(SONAME\)\s+Library soname: \[(.*)\]", run.stdout)
    return m.group(1) if m else None


def same_file(st, device, inode):
    major, minor = (int(x, 16) for x in device.split(":"))
    return st.st_ino == inode and os.major(st.st_dev) == major and os.minor(st.st_dev) == minor


def identify(pid, mapping):
    """What the process mapped: its file read through map_files, else
    through its path when that is still the inode mapped."""
    address, device, inode, path = mapping
    found = dict(pid=pid, path=path, device=device, inode=inode)
    through = "/proc/%d/map_files/%s" % (pid, address)
    try:
        with open(through, "rb") as f:
            found["sha256"], found["size"] = digest(f)
            found["read_through"] = "map_files"
            found["soname"] = elf_soname(through)
            return found
    except OSError as e:
        first = "/proc/%d/map_files/%s: %s" % (pid, address, e.strerror or e)
    deleted = " (deleted)"
    if path.endswith(deleted):
        found["hash_problem"] = "%s; its path no longer names the mapped file (deleted)" % first
        return found
    try:
        with open(path, "rb") as f:
            if same_file(os.fstat(f.fileno()), device, inode):
                found["sha256"], found["size"] = digest(f)
                found["read_through"] = "path"
                found["soname"] = elf_soname(path)
                return found
        found["hash_problem"] = "%s; %s is no longer the file mapped (device %s, inode %d)" % (
            first, path, device, inode)
    except OSError as e:
        found["hash_problem"] = "%s; %s: %s" % (first, path, e.strerror or e)
    except ValueError:
        found["hash_problem"] = "%s; the mapping's device %r is not understood" % (first, device)
    return found


def watch(group, bound):
    deadline = time.monotonic() + bound
    while True:
        members = group_members(group)
        for pid in members:
            mapping = library_mapping(pid)
            if mapping:
                return identify(pid, mapping)
        # The group's leader may not have made the group yet (setsid).
        if not members and not alive(group):
            return dict(unknown="no process of the positive side's process group %d had %s* mapped "
                        "(it ended first, or loads no such library)" % (group, LIBRARY_PREFIX))
        if _stop:
            return dict(unknown="the positive side ended before any process of its group %d was seen with "
                        "%s* mapped" % (group, LIBRARY_PREFIX))
        if time.monotonic() >= deadline:
            return dict(unknown="no process of the positive side's process group %d had %s* mapped within "
                        "%g s" % (group, LIBRARY_PREFIX, bound))
        time.sleep(POLL_SECONDS)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--group", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--bound", type=float, default=900)
    args = parser.parse_args(argv[1:])
    signal.signal(signal.SIGTERM, _on_term)
    found = watch(args.group, args.bound)
    part = args.out + ".part"
    with open(part, "w", encoding="utf-8") as f:
        json.dump(found, f)
    os.replace(part, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
