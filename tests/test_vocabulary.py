"""Everything outside tests/ that lists the package's members or the control tool's
sub-commands, held to their one declaration, the twin (tests/vocabulary.py): the module's
member tables, the simulated device, the test kit, the typing script, the stubs and the
documents. Each failure names the file that lacks an entry and what to add there. (The tables
of tests/ are derived from the vocabulary, or checked beside them: test_simulator.py,
test_demo.py, test_introspection.py, test_apps.py, test_launchers.py.) And the call that
tests/stubbed.py makes of a member it does not call by name, held to the twin's.

The kit's tables are read from its source files, not from an installed kit: the kit is tested
only as installed (tools/test-kit), but it is built from exactly these files, and read here a
missing entry is named by the native stage, without a release made first. The kit's own tests
hold the installed SUB_COMMANDS to the simulator it ships.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
from pathlib import Path

import pytest

import vocabulary
from test_twin import BODIES

ROOT = Path(__file__).resolve().parent.parent
SIM = os.environ.get("ZEMBRIC_SIM", "")
SIMULATOR_SOURCE = "testkit/simulator/zembric_sim.cpp"
STUBS = "stubs/zembric-stubs"
# What a name in backticks or in a help text looks like: list-apps, status, is-current-launcher.
SUB_COMMAND_WORD = re.compile(r"(?<![\w-])[a-z]+(?:-[a-z]+)*(?![\w-])")


def assigned(path: str, name: str):
    """The value of the module-level assignment `name = ...` in the Python file `path`, as
    written there: a literal, or a dict whose keys are."""
    tree = ast.parse((ROOT / path).read_text(), path)
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in node.targets):
            if isinstance(node.value, ast.Dict):
                return [ast.literal_eval(key) for key in node.value.keys]
            return ast.literal_eval(node.value)
    raise AssertionError(f"{path} assigns no {name}")


# --- The module itself ---------------------------------------------------------------------------

def test_the_module_offers_the_declared_members_in_their_order(native):
    """The twin declares; each module body's member table (src/) follows it."""
    sources = {"zembric" if twin_file == "__init__.py" else f"zembric.{twin_file[:-3]}": source
               for source, twin_file in BODIES.items()}
    offered = [member.name for member in vocabulary.members(native)]
    declared = list(vocabulary.declared())
    problems = [f"{sources[entry.member.module]}: add {entry.member.name} to the member table of "
                f"{entry.member.qualname.rpartition('.')[0] or entry.member.module}, as the twin defines it"
                for name, entry in vocabulary.declared().items() if name not in offered]
    problems += [f"{name}: the module offers it, and the twin (tests/twin/zembric_py) does not declare it"
                 for name in offered if name not in declared]
    assert not problems, "\n".join(problems)
    assert offered == declared, "the module's members are in another order than the twin's"


def test_every_member_called_the_way_any_member_can_be_does_as_the_twin(native, monkeypatch):
    """stubbed.call, which gives the leak loops and the sweep an operation for a member that
    tests/stubbed.py does not call by name: on the module, each member runs what the twin's
    runs and gives its outcome."""
    recorder = vocabulary.Recorder()
    monkeypatch.setattr(native._util, "subprocess", recorder)
    monkeypatch.setattr(native._launcher, "subprocess", recorder)
    for member in vocabulary.members(native):
        entry = vocabulary.declared()[member.name]
        assert (member.name, *vocabulary.called(native, member, recorder)) == (member.name, entry.runs, entry.outcome)


# --- The simulated device -------------------------------------------------------------------------

def simulator_summary() -> str:
    """The comment that zembric_sim.cpp opens with."""
    text = (ROOT / SIMULATOR_SOURCE).read_text()
    return "\n".join(line for line in text.split("#include", 1)[0].splitlines() if line.startswith("//"))


@pytest.mark.skipif(not os.path.isfile(SIM), reason="no simulator in $ZEMBRIC_SIM")
def test_the_simulator_runs_every_sub_command(tmp_path):
    """Its table of commands knows each (without operands a known one is a usage error, never
    an unknown sub-command), its help and the summary its source opens with name each."""
    env = {**os.environ, "ZEMBRIC_SIM_DIR": str(tmp_path)}
    usage = subprocess.run([SIM, "help"], capture_output=True, text=True, env=env, check=True).stdout
    paragraph = usage.split("\n\n")[1]  # the sub-commands, one form a line, a note after three blanks
    in_help = SUB_COMMAND_WORD.findall(" ".join(line.split("   ")[0] for line in paragraph.splitlines()))
    in_summary = SUB_COMMAND_WORD.findall(simulator_summary())
    problems = []
    for sub in vocabulary.sub_commands():
        answer = subprocess.run([SIM, sub], capture_output=True, text=True, env=env)
        places = [place for place, lacks in [
            ("`commands` (its runs say \"unknown sub-command\")", "unknown sub-command" in answer.stderr),
            ("print_help()", sub not in in_help),
            ("the summary the file opens with", sub not in in_summary)] if lacks]
        if places:
            problems.append(f"{SIMULATOR_SOURCE}: add {vocabulary.runs_of(sub)} to {', '.join(places)}")
    assert not problems, "\n".join(problems)


# --- The test kit -----------------------------------------------------------------------------------

def test_the_kit_takes_a_failure_of_every_sub_command():
    """fail_next refuses a sub-command that SUB_COMMANDS does not list."""
    path = "testkit/src/zembric_testkit/_device.py"
    listed = assigned(path, "SUB_COMMANDS")
    missing = [vocabulary.runs_of(sub) for sub in vocabulary.sub_commands() if sub not in listed]
    assert not missing, (f"{path}: add {', '.join(missing)} to SUB_COMMANDS, among those zembric runs "
                         f"(fail_next refuses a sub-command it does not list)")


def test_the_kits_tests_have_an_operation_for_every_sub_command():
    path = "testkit/tests/test_device.py"
    listed = assigned(path, "OPERATIONS")
    missing = [vocabulary.runs_of(sub) for sub in vocabulary.sub_commands() if sub not in listed]
    assert not missing, f"{path}: add to OPERATIONS an operation of zembric that runs {', '.join(missing)}"


# --- Types ------------------------------------------------------------------------------------------

def test_the_typing_script_uses_every_member():
    """tests/typecheck/usage.py, which mypy checks against the stubs, writes a use of each
    member as a script would (`app.start()`, `"clock" in apps`, `App(name)`)."""
    path = "tests/typecheck/usage.py"
    text = "\n".join(line for line in (ROOT / path).read_text().splitlines()
                     if not line.startswith(("import ", "from ")))
    unused = [f"{path}: add a use of {entry.member.name} ({entry.member.heads[-1]}...) for mypy to check"
              for entry in vocabulary.declared().values()
              if not any(re.search(r"(?<!\w)" + re.escape(head), text) for head in entry.member.heads)]
    assert not unused, "\n".join(unused)


def stub_line(entry: vocabulary.Declared) -> str:
    """The stub's declaration of a member, as the twin's signature gives it."""
    member = entry.member
    if member.kind == "class":
        return f"class {member.attribute}: ..."
    signature = entry.signature
    for prefix in ("zembric._app.", "zembric._launcher.", "collections.abc."):
        signature = signature.replace(prefix, "")
    parameters, _, returns = signature.rpartition(" -> ")
    line = f"def {member.qualname.rpartition('.')[2]}{parameters} -> {returns}: ..."
    return f"@property {line}" if member.kind == "property" else line


def test_the_stubs_declare_every_member():
    declared_in = {}
    for file in sorted((ROOT / STUBS).glob("*.pyi")):
        module = "zembric" if file.stem == "__init__" else f"zembric.{file.stem}"
        for node in ast.parse(file.read_text(), str(file)).body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                declared_in[f"{module}.{node.name}"] = file
            if isinstance(node, ast.ClassDef):
                declared_in.update((f"{module}.{node.name}.{item.name}", file) for item in node.body
                                   if isinstance(item, ast.FunctionDef))
    problems = []
    for entry in vocabulary.declared().values():
        member = entry.member
        if member.path not in declared_in:
            file = f"{member.module.removeprefix('zembric').lstrip('.') or '__init__'}.pyi"
            owner = member.qualname.rpartition(".")[0]
            problems.append(f"{STUBS}/{file}: add `{stub_line(entry)}`{f' to class {owner}' if owner else ''}")
    assert not problems, "\n".join(problems)


# --- The documents ----------------------------------------------------------------------------------

def tracked(*patterns: str) -> list[str]:
    return subprocess.run(["git", "ls-files", *patterns], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout.split()


def tables(text: str):
    """Each Markdown table: the number of its first line, and its rows' cells."""
    found, start, rows = [], None, []
    for number, line in enumerate([*text.splitlines(), ""], 1):
        if line.lstrip().startswith("|"):
            if start is None:
                start, rows = number, []
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif start is not None:
            found.append((start, rows))
            start = None
    return found


def test_every_table_of_sub_commands_has_a_row_for_each():
    """The tables whose rows begin with sub-commands (`list-apps`, `start-app NAME`), wherever
    a tracked document holds them (the simulated device's): one row at least for each
    sub-command, in one of the document's tables."""
    known = set(vocabulary.sub_commands())
    problems, seen = [], 0
    for document in tracked("*.md"):
        named, first = set(), None
        for line, rows in tables((ROOT / document).read_text(encoding="utf-8")):
            firsts = [SUB_COMMAND_WORD.findall(" ".join(re.findall(r"`([^`]*)`", row[0]))) for row in rows]
            if sum(bool(words) and words[0] in known for words in firsts) >= 3:
                named.update(word for words in firsts for word in words)
                first = first or line
        if first:
            seen += 1
            problems += [f"{document}:{first}: add a row for {vocabulary.runs_of(sub)} to the table of sub-commands"
                         for sub in vocabulary.sub_commands() if sub not in named]
    assert seen, "no document holds a table of sub-commands: the check reads none"
    assert not problems, "\n".join(problems)


# The documents' one-sentence summary of what the package does: "list, start, ... apps; list,
# switch, ... launchers, and ask whether one is current, enabled or active".
SUMMARY = re.compile(r"((?:[a-z]+, )*[a-z]+,? and [a-z]+) apps; ((?:[a-z]+, )*[a-z]+,? and [a-z]+) launchers, "
                     r"and ask whether one is ((?:[a-z]+, )*[a-z]+,? or [a-z]+)")


def summary_words() -> dict[int, dict[str, str]]:
    """For each part of the summary, the word each sub-command adds to it: its verb (start-app,
    list-launchers), or what a launcher is asked (is-current-launcher)."""
    parts: dict[int, dict[str, str]] = {1: {}, 2: {}, 3: {}}
    for sub in vocabulary.sub_commands():
        words = sub.split("-")
        noun = words[-1].removesuffix("s")
        if noun not in ("app", "launcher"):
            continue  # status: how the current launcher is read
        if words[0] == "is":
            parts[3 if noun == "launcher" else 1][sub] = words[1]
        else:
            parts[1 if noun == "app" else 2][sub] = words[0]
    return parts


def test_every_summary_of_the_operations_names_each():
    """The documents' summary, in the tracked Markdown files and debian/control's description
    (DESCRIPTION.md and debian/control must have one)."""
    problems, found = [], []
    for document in [*tracked("*.md"), "debian/control"]:
        text = " ".join((ROOT / document).read_text(encoding="utf-8").split())
        for match in SUMMARY.finditer(text):
            found.append(document)
            for part, words in summary_words().items():
                named = set(re.findall(r"[a-z]+", match[part]))
                problems += [f"{document}: add \"{word}\" to \"{match[part]}\" ({vocabulary.runs_of(sub)})"
                             for sub, word in words.items() if word not in named]
    assert {"DESCRIPTION.md", "debian/control"} <= set(found), f"a summary of the operations found in {found} only"
    assert not problems, "\n".join(problems)
