#!/usr/bin/env python3
"""Writes a package (.tar.gz, pax) entry by entry as described in a JSON file, for packages that
no release build makes: links, pipes, odd names, bombs.

    make_package.py ENTRIES.json OUT.tar.gz

ENTRIES is a list of entries: {"name": ..., "type": "file" | "dir" | "symlink" | "hardlink" | "fifo",
"data": contents or link target, "mode": 420, "zeros": bytes of zeros after the data,
"random": random bytes after the data, "count": N (N entries, "{i}" in the name numbered),
"sparse_lie": N (a GNU sparse file that declares `data`'s size but whose map places one more
byte N bytes on)}. A name may hold a NUL character: it is written as is in the pax header.
"""

import io
import json
import os
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}


class Zeros(io.RawIOBase):
    """`size` zero bytes, read in pieces."""

    def __init__(self, size: int) -> None:
        self.left = size

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


class Chain(io.RawIOBase):
    """Reads the streams one after the other."""

    def __init__(self, streams) -> None:
        self.streams = list(streams)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while self.streams:
            n = self.streams[0].readinto(buffer)
            if n:
                return n
            self.streams.pop(0)
        return 0


def add(tar: tarfile.TarFile, entry: dict, name: str) -> None:
    info = tarfile.TarInfo("entry")
    info.pax_headers = {"path": name}
    info.type = TYPES[entry.get("type", "file")]
    info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
    data = entry.get("data", "").encode()
    if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
        info.linkname = data.decode()
        tar.addfile(info)
    elif "sparse_lie" in entry:
        # GNU sparse 1.0: the map (count, then offset and length of each region), padded to a
        # block, then the regions' bytes.
        regions = [(0, data), (entry["sparse_lie"], b"!")]
        table = f"{len(regions)}\n" + "".join(f"{o}\n{len(b)}\n" for o, b in regions)
        stored = table.encode().ljust(-(-len(table) // 512) * 512, b"\0")
        stored += b"".join(b for _, b in regions)
        info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                            "GNU.sparse.name": name, "GNU.sparse.realsize": str(len(data))}
        info.name = "GNUSparseFile.0/entry"
        info.size = len(stored)
        tar.addfile(info, io.BytesIO(stored))
    elif info.type == tarfile.REGTYPE:
        random = os.urandom(entry.get("random", 0))
        zeros = entry.get("zeros", 0)
        info.size = len(data) + len(random) + zeros
        tar.addfile(info, io.BufferedReader(Chain([io.BytesIO(data), io.BytesIO(random),
                                                   Zeros(zeros)])))
    else:
        tar.addfile(info)


def main() -> None:
    entries_file, out = sys.argv[1], sys.argv[2]
    with open(entries_file, encoding="utf-8") as f:
        entries = json.load(f)
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT, compresslevel=1) as tar:
        for entry in entries:
            for i in range(entry.get("count", 1)):
                add(tar, entry, entry["name"].replace("{i}", str(i)))


if __name__ == "__main__":
    main()
