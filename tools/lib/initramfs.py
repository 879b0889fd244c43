"""Writes an initramfs: a cpio archive in the kernel's "newc" format, from a tar archive
and from files of this machine, with no privileges (nothing is unpacked).

    initramfs.py OUT SOURCE...

Each SOURCE is either `tar:PATH`, every entry of that tar archive (owners, modes, device
nodes and hard links as the archive has them), or `DEST=PATH`, the file or directory tree
PATH put at DEST (absolute, inside the archive), owned by root. The parents of a DEST are
added as root's directories of mode 0755, so a DEST goes below such directories only: a
directory entry also sets the mode of a directory an earlier archive made.

The kernel unpacks archives given one after another (concatenated) in order, a later file
replacing an earlier one: so a large cached root and a small archive of the run's own files
make one initramfs by `cat`.
"""

from __future__ import annotations

import os
import stat
import sys
import tarfile
from pathlib import Path, PurePosixPath


class Writer:
    def __init__(self, out):
        self.out = out
        self.inode = 0
        self.written = set()

    def entry(self, name: str, mode: int, *, uid=0, gid=0, nlink=1, mtime=0, data=b"",
              rdev=(0, 0), inode=None) -> int:
        if inode is None:
            self.inode += 1
            inode = self.inode
        encoded = name.encode("utf-8", "surrogateescape") + b"\0"
        fields = (inode, mode, uid, gid, nlink, max(0, int(mtime)), len(data), 0, 0,
                  rdev[0], rdev[1], len(encoded), 0)
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        self.out.write(header + encoded + b"\0" * (-(len(header) + len(encoded)) % 4))
        self.out.write(data + b"\0" * (-len(data) % 4))
        self.written.add(name)
        return inode

    def parents(self, name: str) -> None:
        for parent in reversed(PurePosixPath(name).parents):
            text = str(parent)
            if text != "." and text not in self.written:
                self.entry(text, stat.S_IFDIR | 0o755, nlink=2)

    def tar(self, path: str) -> None:
        links: dict[str, int] = {}
        with tarfile.open(path) as archive:
            members = archive.getmembers()
            targets = {os.path.normpath(member.linkname).lstrip("/")
                       for member in members if member.islnk()}
            for member in members:
                name = os.path.normpath(member.name).lstrip("/")
                if name in ("", "."):
                    continue
                owner = dict(uid=member.uid, gid=member.gid, mtime=member.mtime)
                if member.isreg():
                    data = archive.extractfile(member).read()
                    # Hard links share an inode; the data goes with the first name, and the
                    # kernel links the later ones to it.
                    links[name] = self.entry(name, stat.S_IFREG | member.mode, data=data,
                                             nlink=2 if name in targets else 1, **owner)
                elif member.islnk():
                    target = os.path.normpath(member.linkname).lstrip("/")
                    self.entry(name, stat.S_IFREG | member.mode, nlink=2, inode=links[target],
                               **owner)
                elif member.isdir():
                    self.entry(name, stat.S_IFDIR | member.mode, nlink=2, **owner)
                elif member.issym():
                    self.entry(name, stat.S_IFLNK | 0o777, data=member.linkname.encode(), **owner)
                elif member.ischr() or member.isblk() or member.isfifo():
                    kind = (stat.S_IFCHR if member.ischr() else
                            stat.S_IFBLK if member.isblk() else stat.S_IFIFO)
                    self.entry(name, kind | member.mode, rdev=(member.devmajor, member.devminor),
                               **owner)
                else:
                    raise SystemExit(f"initramfs: {path}: {member.name} is of a type not packed")

    def tree(self, dest: str, source: Path) -> None:
        """SOURCE at DEST: a link named by the command line is followed, as cp follows it;
        links inside a directory stay links."""
        dest = dest.strip("/")
        self.parents(dest)
        pending = [(dest, Path(os.path.realpath(source)))]
        while pending:
            name, path = pending.pop()
            info = path.lstat()
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISDIR(info.st_mode):
                self.entry(name, stat.S_IFDIR | mode, nlink=2, mtime=info.st_mtime)
                for child in sorted(path.iterdir(), reverse=True):
                    pending.append((f"{name}/{child.name}", child))
            elif stat.S_ISLNK(info.st_mode):
                self.entry(name, stat.S_IFLNK | 0o777, mtime=info.st_mtime,
                           data=os.fsencode(os.readlink(path)))
            elif stat.S_ISREG(info.st_mode):
                self.entry(name, stat.S_IFREG | mode, mtime=info.st_mtime, data=path.read_bytes())
            else:
                raise SystemExit(f"initramfs: {path} is neither a file, a directory nor a link")

    def close(self) -> None:
        self.entry("TRAILER!!!", 0, inode=0)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    out, sources = argv[0], argv[1:]
    partial = out + ".partial"
    with open(partial, "wb") as stream:
        writer = Writer(stream)
        for source in sources:
            if source.startswith("tar:"):
                writer.tar(source[4:])
            elif "=" in source:
                dest, path = source.split("=", 1)
                writer.tree(dest, Path(path))
            else:
                print(f"initramfs: {source}: expected tar:PATH or DEST=PATH", file=sys.stderr)
                return 2
        writer.close()
    os.replace(partial, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
