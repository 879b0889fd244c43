"""How documents.py reads a document: which commands install, where they run, what is set up.

A reading that misses an install lets that command drift untested, so each way of writing
one that the documents use (or will: a .deb, a wheel for another machine) is here.
"""

from __future__ import annotations

import re
import textwrap

import pytest

import documents
from documents import Install

P = "/path/to/rootfs"


@pytest.mark.parametrize("command, expected", [
    ("python3.13 -m pip install --no-index --find-links dist zembric zembric-testkit",
     [Install("pip", frozenset({"zembric", "zembric-testkit"}))]),
    ("python3.13 -m pip install dist/zembric-*_x86_64.whl dist/zembric_testkit-*.whl",
     [Install("pip", frozenset({"zembric", "zembric-testkit"}))]),
    ("pip install zembric-0.1.0-cp313-cp313-manylinux_2_17_armv7l.whl", [Install("pip", frozenset({"zembric"}))]),
    ("venv/bin/pip3.13 install -q dist/zembric-0.1.0.tar.gz", [Install("pip", frozenset({"zembric"}))]),
    # An option's value is no requirement: here the folder "zembric".
    ("pip install -f zembric -r requirements.txt zembric_testkit==0.1.0", [Install("pip", frozenset({"zembric-testkit"}))]),
    ("python3.13 -m pip install pytest", []),
    ("pip download zembric && pip wheel testkit/", []),
    ('"$python" -m pip install .', [Install("pip-source")]),
    ("pip install -e ../zembric", [Install("pip-source")]),
    (f"DESTDIR={P} cmake --install build/armhf --prefix /usr", [Install("stage", target=P)]),
    (f"env DESTDIR={P} cmake --install build/armhf", [Install("stage", target=P)]),
    ("cmake --install build", [Install("cmake-install")]),
    ("cmake --build build/armhf", []),
    ("sudo apt install ./python3-zembric_0.1.0-1_armhf.deb", [Install("deb")]),
    ("sudo -E apt-get install -y ./python3-zembric_0.1.0-1_armhf.deb", [Install("deb")]),
    ("dpkg -i python3-zembric_0.1.0-1_armhf.deb", [Install("deb")]),
    ("d=$(python3.13 -c 'import sysconfig; print(sysconfig.get_path(\"platlib\"))') && mkdir -p \"$d\" && "
     "cp zembric.cpython-313-arm-linux-gnueabihf.so \"$d\"",
     [Install("copy", frozenset({"zembric"}), target="$d")]),
    ("cp LICENSE notes.txt /tmp", []),
    ("mmdebstrap --variant=apt --include=./python3-zembric_0.1.0_armhf.deb,less trixie rootfs.tar",
     [Install("image", target="rootfs.tar")]),
    ("mmdebstrap --include=less,vim trixie rootfs.tar", []),
    ("python3.13 -m pip install pytest; pip install --no-index -f . zembric  # the release's, never an index's",
     [Install("pip", frozenset({"zembric"}))]),
], ids=lambda value: value if isinstance(value, str) else None)
def test_an_install_is_told_by_its_command(command, expected):
    assert list(documents.classify(command)) == expected


DOCUMENT = textwrap.dedent(f"""\
    # Title

    ```sh
    tools/test    # no install: no recipe
    ```

    ## Install on the device

    ```sh
    python3.13 -m pip install --no-index \\
        --find-links . zembric
    ```

    Inline: `pip install .`, `DESTDIR=... cmake --install build --prefix /usr`, `cmake --install`.

    ```sh
    # the cross build, and its stage
    sysroot=$(tools/armhf-sysroot)
    cmake --build build/armhf    # a comment '#' in quotes: "#"
    DESTDIR={P} cmake --install build/armhf --prefix /usr
    ```

    ```python
    import subprocess; subprocess.run("pip install zembric", shell=True)
    ```

    ### Upstream layout

    ```bash
    cmake build/armhf -DZEMBRIC_INSTALL_DIR=lib/python3.13/site-packages
    DESTDIR={P} cmake --install build/armhf --prefix /usr
    ```

    ```sh
    cmake build/armhf -DX=1
    DESTDIR={P} cmake --install build/armhf --prefix /usr
    ```

    ## Test your scripts

    ```sh
    tools/dist
    python3.13 -m pip install pytest
    python3.13 -m pip install --no-index --find-links dist zembric zembric-testkit
    cd examples/kiosk && python3.13 -m pytest
    ```

    ## From source

    ```sh
    cmake -S . -B build && cmake --build build
    cmake --install build
    ```
    """)


def test_a_documents_recipes_their_setup_and_where_they_run():
    blocks, problems = documents.read("DOC.md", DOCUMENT)
    recipes, more = documents.recipes(blocks)
    assert problems + more == []
    assert [(recipe.id, recipe.device, [c.text for c in recipe.setup], [c.text for c in recipe.block.commands])
            for recipe in recipes] == [
        ("DOC.md:9", True, [], ["python3.13 -m pip install --no-index      --find-links . zembric"]),
        # The earlier block's installs are no setup of a later one: each is an alternative.
        ("DOC.md:16", True, [], ["sysroot=$(tools/armhf-sysroot)",
                                 "cmake --build build/armhf    # a comment '#' in quotes: \"#\"",
                                 f"DESTDIR={P} cmake --install build/armhf --prefix /usr"]),
        # A heading below "on the device" is a section of its own, still on the device.
        ("DOC.md:29", True, [], ["cmake build/armhf -DZEMBRIC_INSTALL_DIR=lib/python3.13/site-packages",
                                 f"DESTDIR={P} cmake --install build/armhf --prefix /usr"]),
        ("DOC.md:34", True, ["cmake build/armhf -DZEMBRIC_INSTALL_DIR=lib/python3.13/site-packages"],
         ["cmake build/armhf -DX=1", f"DESTDIR={P} cmake --install build/armhf --prefix /usr"]),
        ("DOC.md:41", False, [], ["tools/dist", "python3.13 -m pip install pytest",
                                  "python3.13 -m pip install --no-index --find-links dist zembric zembric-testkit",
                                  "cd examples/kiosk && python3.13 -m pytest"]),
        ("DOC.md:50", False, [], ["cmake -S . -B build && cmake --build build", "cmake --install build"]),
    ]
    assert [recipe.deferred for recipe in recipes] == [documents.RUNS_ON_DEVICE] + [None] * 4 + [
        documents.DEFERRED["cmake-install"]]
    # The release is given, and each recipe's image root is its own.
    script = recipes[4].script({"rootfs": "/tmp/x/rootfs"})
    assert script.splitlines()[0].startswith("# tools/dist")
    assert "DESTDIR=/tmp/x/rootfs cmake" in recipes[1].script({"rootfs": "/tmp/x/rootfs"})


@pytest.mark.parametrize("text, problem", [
    ("Run `python3.13 -m pip install zembric-*-manylinux_2_17_armv7l.whl` on the device.\n",
     r"DOC.md:1: `python3.13 -m pip install zembric-\*.*` installs the release in inline code"),
    ("Copy it: `cp zembric.cpython-313-arm-linux-gnueabihf.so /usr/lib/python3/dist-packages`.\n",
     r"DOC.md:1: .* in inline code"),
    ("```sh\nDESTDIR=/path/to/image cmake --install build/armhf\n```\n",
     r"DOC.md:2: /path/to/image is no placeholder"),
    ("```sh\nDESTDIR=/srv/rootfs cmake --install build/armhf\n```\n",
     r"DOC.md:2: a staged install into /srv/rootfs, which is no placeholder"),
    ("```sh\ncp build/armhf/zembric.cpython-313-arm-linux-gnueabihf.so /usr/lib/python3/dist-packages\n```\n",
     r"DOC.md:2: a copy into /usr/lib/python3/dist-packages, a fixed place of this machine"),
], ids=["inline pip", "inline copy", "unknown placeholder", "stage into a fixed place", "copy into a fixed place"])
def test_what_a_document_may_not_show(text, problem):
    blocks, problems = documents.read("DOC.md", text)
    _, more = documents.recipes(blocks)
    assert len(problems + more) == 1
    assert re.match(problem, (problems + more)[0]), problems + more


@pytest.mark.parametrize("commands, venv, problem", [
    ("python3.13 -m venv .venv && . .venv/bin/activate\npython -m pip install --no-index -f dist zembric\n",
     ".venv", None),
    ("python3.13 -m venv --clear build/env\nbuild/env/bin/pip install --no-index -f dist zembric\n", "build/env", None),
    ("python3.13 -m venv ~/env\n~/env/bin/pip install --no-index -f dist zembric\n", "~/env", "outside the tree"),
    ("python3.13 -m venv ../env\n../env/bin/pip install --no-index -f dist zembric\n", "../env", "outside the tree"),
    ("python3.13 -m pip install --no-index -f dist zembric\n", None, None),
], ids=["activated", "by path", "in HOME", "above the tree", "none"])
def test_a_recipe_installs_into_the_virtual_environment_it_makes(commands, venv, problem):
    blocks, _ = documents.read("DOC.md", f"# Test your scripts\n\n```sh\n{commands}```\n")
    recipes, problems = documents.recipes(blocks)
    assert [recipe.venv for recipe in recipes] == [venv]
    assert [problem in found for found in problems] == ([True] if problem else [])


EXAMPLES = textwrap.dedent("""\
    # Title

    ```python
    import zembric
    ```

    <!-- run in examples/kiosk -->
    ```python
    import kiosk


    def test_it(zembric_device):
        assert kiosk.main([]) == 0
    ```

    <!-- not run: only the real device has it -->
    ```py
    print("there")
    ```

    <!-- some other comment -->
    ```sh
    python3.13 -c 'print("no example: a shell block")'
    ```

    ````markdown
    ```python
    inside another block: no example
    ```
    ````
    """)


def test_a_documents_python_examples_and_how_each_runs():
    found, problems = documents.examples("DOC.md", EXAMPLES)
    assert problems == []
    assert [(example.id, example.directory, example.not_run, example.is_test) for example in found] == [
        ("DOC.md:3", None, None, False),
        ("DOC.md:8", "examples/kiosk", None, True),
        ("DOC.md:17", None, "only the real device has it", False),
    ]
    assert found[0].code == "import zembric\n"
    assert found[1].code.startswith("import kiosk\n\n\ndef test_it(") and found[1].code.endswith("== 0\n")


@pytest.mark.parametrize("text, problem", [
    ("<!-- not run: -->\n```python\npass\n```\n", "DOC.md:1: a block left out says why"),
    ("<!-- run in examples -->\n\n```python\npass\n```\n", "DOC.md:1: the marker `<!-- run in examples -->` "
                                                          "stands before no Python block"),
    ("<!-- not run: the device -->\n```sh\ntrue\n```\n", "DOC.md:1: the marker"),
], ids=["no reason", "a line between", "before a shell block"])
def test_a_marker_that_says_nothing_or_marks_nothing_is_a_problem(text, problem):
    _, problems = documents.examples("DOC.md", text)
    assert len(problems) == 1 and problems[0].startswith(problem), problems
