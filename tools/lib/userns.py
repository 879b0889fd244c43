"""Runs a command as root of a user namespace of its own whose users and groups 0 to 65535
are the ids FIRST to FIRST+65535 of this machine, which no account uses: so the command
makes files that look root's to it, and holds no privilege over this machine's files.

    userns.py FIRST COMMAND [ARG...]

For root only, who may map any ids (the unprivileged way, newuidmap, needs /etc/subuid
entries, which root seldom has). The command must find everything it reads in places
readable by all: it is nobody outside its namespace.
"""

import os
import shutil
import sys

COUNT = 65536


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print("usage: userns.py FIRST COMMAND [ARG...]", file=sys.stderr)
        return 2
    first, command = int(argv[0]), argv[1:]
    program = shutil.which(command[0])
    if program is None:
        print(f"userns.py: {command[0]}: not found", file=sys.stderr)
        return 127
    # The child makes the namespace, the parent writes its maps (as root of this machine),
    # then the child becomes root inside it and runs the command.
    unshared_r, unshared_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(unshared_r)
        os.close(mapped_w)
        os.unshare(os.CLONE_NEWUSER)
        os.write(unshared_w, b"1")
        os.close(unshared_w)
        if os.read(mapped_r, 1) != b"1":
            os._exit(125)
        os.setgroups([])
        os.setgid(0)
        os.setuid(0)
        os.execv(program, command)
    os.close(unshared_w)
    os.close(mapped_r)
    if os.read(unshared_r, 1) == b"1":
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w") as mapping:
                mapping.write(f"0 {first} {COUNT}\n")
        os.write(mapped_w, b"1")
    os.close(mapped_w)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
