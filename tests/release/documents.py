"""The install commands that the project's Markdown documents show, as recipes to run.

A command is a logical line (continuations joined) of a fenced shell block (sh, bash,
shell). A block that installs something of the release (the zembric or zembric-testkit
distributions, the device's object, or a staged install) is a recipe: it runs top to bottom
in one fresh environment, after the other commands of the blocks before it in its section,
less their installs (so a block may reconfigure the build tree that an earlier block made).
Alternatives therefore go in blocks of their own. Below a heading that says "on the device",
`python3.13` is the device's interpreter.

Some installs belong to other stages, and say which (`DEFERRED`). An install of the release
shown in inline code would be a command that no test runs: it is reported as a problem, unless
it is elided (`...`), a reference to a command shown in full elsewhere. A recipe that makes a
virtual environment (`python3.13 -m venv .venv`) installs into it: its directory is relative,
inside the tree the recipe runs in.

A fenced Python block is an example, which runs against the simulated device (`examples`). An
HTML comment on the line before it says otherwise, for the test to see and the reader not:
`<!-- run in DIR -->` runs it in a copy of the tree's directory DIR (beside the modules it
imports), and `<!-- not run: WHY -->` leaves it out, for the reason given.
"""

from __future__ import annotations

import os
import re
import shlex
from dataclasses import dataclass, field
from pathlib import Path

SHELLS = {"sh", "bash", "shell"}
RELEASE = {"zembric", "zembric-testkit"}

# Words of a document that stand for a place the reader picks; each recipe gets its own.
PLACEHOLDERS = {"/path/to/rootfs": "rootfs"}

# What tools/dist leaves in dist/ is the release under test: it is never made again.
GIVEN = {"tools/dist"}

# Installs that run on the device itself, as shown: the booted device's stage runs them there
# (tests/test_debian_package.py), on its own Debian system.
ON_DEVICE = {"pip", "copy"}
RUNS_ON_DEVICE = "runs on the device: on the booted device, by its own stage"

# Installs that other stages run, by kind: where they run.
DEFERRED = {
    "pip-source": "builds from the source tree: tools/test's stage `pip install . from a read-only checkout`",
    "cmake-install": "installs into this machine's own interpreter: tests/test_release.py checks where it goes",
    "deb": "a Debian package: installed on the booted device by its own stage",
}

# pip options that take a value as the next word.
PIP_VALUE_OPTIONS = {
    "-f", "--find-links", "-i", "--index-url", "--extra-index-url", "-r", "--requirement",
    "-c", "--constraint", "-t", "--target", "--prefix", "--root", "--platform",
    "--python-version", "--implementation", "--abi", "--only-binary", "--no-binary",
    "--upgrade-strategy", "--progress-bar", "--cache-dir", "--src", "--log", "--python",
    "-C", "--config-settings", "--global-option", "--report", "--trusted-host", "--proxy",
    "--timeout", "--retries", "--exists-action", "--cert", "--client-cert",
}
OPERATORS = {"&&", "||", ";", "|", "&", "(", ")", ";;", "|&"}
ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")


@dataclass(frozen=True)
class Install:
    """One install in a command: its kind, what of the release it names, where it stages."""
    kind: str                        # pip, pip-source, copy, stage, cmake-install, deb, image
    names: frozenset[str] = frozenset()
    target: str | None = None        # a staged install's DESTDIR, a copy's destination, an image


@dataclass(frozen=True)
class Command:
    text: str
    line: int
    installs: tuple[Install, ...] = ()


@dataclass
class Block:
    document: str
    line: int
    headings: tuple[str, ...]        # the enclosing headings, outermost first
    commands: list[Command] = field(default_factory=list)

    @property
    def installs(self) -> list[Install]:
        return [install for command in self.commands for install in command.installs]


@dataclass
class Recipe:
    block: Block
    setup: list[Command]
    device: bool

    @property
    def id(self) -> str:
        return f"{self.block.document}:{self.block.line}"

    @property
    def on_device(self) -> bool:
        """Whether it runs on the device itself (rather than on a machine that builds for it)."""
        return self.device and bool(self.block.installs) and all(
            install.kind in ON_DEVICE for install in self.block.installs)

    @property
    def venv(self) -> str | None:
        """The virtual environment that the recipe makes and installs into, if any."""
        found = None
        for command in [*self.setup, *self.block.commands]:
            for argv in simple_commands(command.text):
                if argv[1:3] == ["-m", "venv"]:
                    operands = [word for word in argv[3:] if not word.startswith("-")]
                    found = operands[-1] if operands else found
        return found

    @property
    def deferred(self) -> str | None:
        """Why other stages run it, or None when this one does."""
        if self.on_device:
            return RUNS_ON_DEVICE
        kinds = dict.fromkeys(install.kind for install in self.block.installs if install.kind in DEFERRED)
        return "; ".join(DEFERRED[kind] for kind in kinds) or None

    def script(self, places: dict[str, str]) -> str:
        """The commands as a shell runs them: the setup, then the block, placeholders filled."""
        lines = []
        for command in [*self.setup, *self.block.commands]:
            text = command.text
            if words(text)[:1] and words(text)[0] in GIVEN:
                lines.append(f"# {text}: the release under test is already there")
                continue
            for placeholder, name in PLACEHOLDERS.items():
                text = text.replace(placeholder, places[name])
            lines.append(text)
        return "\n".join(lines) + "\n"


def words(text: str) -> list[str]:
    """The shell words of a command, operators apart; None of the shell's expansions."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    try:
        return list(lexer)
    except ValueError:  # an unclosed quote: not a command this module can read
        return text.split()


def simple_commands(text: str) -> list[list[str]]:
    """The command's simple commands, split at the shell's operators."""
    found, current = [], []
    for word in words(text):
        if word in OPERATORS:
            found.append(current)
            current = []
        else:
            current.append(word)
    found.append(current)
    return [command for command in found if command]


def distribution(word: str) -> str | None:
    """The distribution a pip argument names: a wheel, an sdist or a requirement. None for a
    source tree (a path that is no archive) and for what names no distribution."""
    base = os.path.basename(word.rstrip("/"))
    if base.endswith(".whl"):
        return normalise(base.split("-")[0])
    if base.endswith((".tar.gz", ".zip")):
        return normalise(base.rsplit("-", 1)[0])
    if "/" in word or word.startswith("."):
        return None
    match = re.match(r"[A-Za-z0-9][A-Za-z0-9._-]*", word)
    return normalise(match[0]) if match else None


def is_source_tree(word: str) -> bool:
    return ("/" in word or word.startswith(".")) and not word.endswith((".whl", ".tar.gz", ".zip"))


def normalise(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def classify(text: str) -> tuple[Install, ...]:
    """The installs a command makes."""
    found = []
    for argv in simple_commands(text):
        environment = {}
        # DESTDIR=... cmake, sudo apt, env DESTDIR=... cmake: the program after the prefixes.
        prefixed = False
        while argv and (ASSIGNMENT.match(argv[0]) or argv[0] in ("sudo", "env")
                        or prefixed and argv[0].startswith("-")):
            word = argv.pop(0)
            prefixed = prefixed or word in ("sudo", "env")
            if ASSIGNMENT.match(word):
                name, value = word.split("=", 1)
                environment[name] = value
        if not argv:
            continue
        program = os.path.basename(argv[0])
        # pip, python -m pip, a venv's bin/pip3.13: the first word that is pip, then install.
        pip = next((i for i, word in enumerate(argv) if re.fullmatch(r"pip[0-9.]*", os.path.basename(word))), None)
        if pip is not None and argv[pip + 1:pip + 2] == ["install"]:
            names, source, skip = set(), False, False
            for word in argv[pip + 2:]:
                if skip:
                    skip = False
                elif word.startswith("-"):
                    skip = word in PIP_VALUE_OPTIONS
                    source = source or word in ("-e", "--editable")
                elif is_source_tree(word):
                    source = True
                elif distribution(word) in RELEASE:
                    names.add(distribution(word))
            if source:
                found.append(Install("pip-source"))
            elif names:
                found.append(Install("pip", frozenset(names)))
        elif program == "cmake" and "--install" in argv:
            destdir = environment.get("DESTDIR")
            found.append(Install("stage", target=destdir) if destdir else Install("cmake-install"))
        elif program in ("apt", "apt-get") and "install" in argv or program == "dpkg" and (
                "-i" in argv or "--install" in argv):
            found.append(Install("deb"))
        elif program == "mmdebstrap" and any(re.search(r"\.deb(,|$)", word) for word in argv
                                             if word.startswith("--include=")):
            # An image's root made with the release's Debian package in it: SUITE TARGET.
            positional = [word for word in argv[1:] if not word.startswith("-")]
            found.append(Install("image", target=positional[1] if len(positional) > 1 else None))
        elif program in ("cp", "install") and any(word.endswith(".so") for word in argv[1:-1]):
            found.append(Install("copy", frozenset({"zembric"}), target=argv[-1]))
    return tuple(found)


FENCE = re.compile(r"^(```+|~~~+)\s*([A-Za-z0-9_+-]*)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE = re.compile(r"(`+)(.+?)\1")


def read(document: str, text: str) -> tuple[list[Block], list[str]]:
    """The shell blocks of a Markdown text, and its install commands shown in inline code."""
    blocks, problems = [], []
    headings: list[tuple[int, str]] = []
    fence = block = None
    pending, pending_line = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if fence:
            if line.startswith(fence) and not line[len(fence):].strip(" `~"):
                fence = None
                if block is not None:
                    if pending:
                        block.commands.append(Command(pending, pending_line, classify(pending)))
                    blocks.append(block)
                block, pending = None, ""
            elif block is not None:
                stripped = line.strip()
                if not pending and (not stripped or stripped.startswith("#")):
                    continue
                if not pending:
                    pending_line = number
                if line.endswith("\\"):
                    pending += line[:-1] + " "
                    continue
                pending += line
                block.commands.append(Command(pending.strip(), pending_line, classify(pending)))
                pending = ""
            continue
        opening = FENCE.match(line)
        if opening:
            fence = opening[1]
            if opening[2] in SHELLS:
                block = Block(document, number, tuple(title for _, title in headings))
            continue
        heading = HEADING.match(line)
        if heading:
            level = len(heading[1])
            headings = [(outer, title) for outer, title in headings if outer < level] + [(level, heading[2])]
            continue
        for _, code in INLINE.findall(line):
            if "..." in code or "…" in code:
                continue
            if any(install.kind not in DEFERRED for install in classify(code)):
                problems.append(f"{document}:{number}: `{code}` installs the release in inline code, "
                                f"where no test runs it: show it in a fenced sh block")
    return blocks, problems


def recipes(blocks: list[Block]) -> tuple[list[Recipe], list[str]]:
    """The blocks that install, each with its setup; and the problems found in them."""
    found, problems = [], []
    for index, block in enumerate(blocks):
        if not block.installs:
            continue
        setup = [command for earlier in blocks[:index]
                 if earlier.document == block.document and earlier.headings == block.headings
                 for command in earlier.commands if not command.installs]
        device = any(re.search(r"\bon the device\b", heading, re.I) for heading in block.headings)
        recipe = Recipe(block, setup, device)
        found.append(recipe)
        if recipe.deferred is None:
            venv = recipe.venv
            if venv is not None and (venv.startswith(("/", "~", "$")) or ".." in venv.split("/")):
                problems.append(f"{block.document}:{block.line}: the virtual environment {venv} is "
                                f"outside the tree the recipe runs in: name a relative directory")
            for command in block.commands:
                unknown = re.findall(r"/path/to/[^\s\"'/]*", command.text)
                unknown = [word for word in unknown if word not in PLACEHOLDERS]
                if unknown:
                    problems.append(f"{block.document}:{command.line}: {', '.join(unknown)} is no "
                                    f"placeholder the test knows ({', '.join(PLACEHOLDERS)})")
                # Recipes run as root: nothing may write to a fixed place of this machine.
                for install in command.installs:
                    if install.kind == "stage" and install.target not in PLACEHOLDERS and install.target not in unknown:
                        problems.append(f"{block.document}:{command.line}: a staged install into "
                                        f"{install.target}, which is no placeholder for an image's root")
                    if install.kind == "copy" and install.target.startswith("/"):
                        problems.append(f"{block.document}:{command.line}: a copy into {install.target}, "
                                        f"a fixed place of this machine")
    return found, problems


def scan(root: Path, documents: list[str]) -> tuple[list[Recipe], list[str]]:
    """The recipes of the named documents (paths relative to root), and every problem."""
    blocks, problems = [], []
    for document in documents:
        found, inline = read(document, (root / document).read_text())
        blocks += found
        problems += inline
    found, more = recipes(blocks)
    return found, problems + more


PYTHON = {"python", "py", "python3"}
MARKER = re.compile(r"<!--\s*(run in|not run:)\s*(.*?)\s*-->$")


@dataclass(frozen=True)
class Example:
    """A Python block of a document, and how it runs."""
    document: str
    line: int
    code: str
    directory: str | None = None     # run in a copy of this directory of the tree
    not_run: str | None = None       # why it does not run

    @property
    def id(self) -> str:
        return f"{self.document}:{self.line}"

    @property
    def is_test(self) -> bool:
        """Whether it is a pytest module (test functions at its top level), for pytest to run."""
        return bool(re.search(r"^def test_", self.code, re.M))


def examples(document: str, text: str) -> tuple[list[Example], list[str]]:
    """The Python blocks of a Markdown text, and the markers that stand before no Python block."""
    found, problems = [], []
    lines = text.splitlines()
    fence = None
    for index, line in enumerate(lines):
        if fence:
            if line.startswith(fence) and not line[len(fence):].strip(" `~"):
                fence = None
            continue
        opening = FENCE.match(line)
        marker = MARKER.match(line.strip())
        if marker and not any(FENCE.match(following) and FENCE.match(following)[2] in PYTHON
                              for following in lines[index + 1:index + 2]):
            problems.append(f"{document}:{index + 1}: the marker `{line.strip()}` stands before no "
                            f"Python block (it goes on the line just above the block's fence)")
        if not opening:
            continue
        fence = opening[1]
        if opening[2] not in PYTHON:
            continue
        end = next((number for number in range(index + 1, len(lines))
                    if lines[number].startswith(fence) and not lines[number][len(fence):].strip(" `~")), len(lines))
        before = MARKER.match(lines[index - 1].strip()) if index else None
        kind, value = (before[1], before[2]) if before else (None, None)
        if kind == "not run:" and not value:
            problems.append(f"{document}:{index}: a block left out says why: `<!-- not run: WHY -->`")
        found.append(Example(document, index + 1, "\n".join(lines[index + 1:end]) + "\n",
                             directory=value if kind == "run in" else None,
                             not_run=value if kind == "not run:" else None))
    return found, problems
