"""The documents build as a site with mkdocs in strict mode (mkdocs.yml): every tracked Markdown
file is a page at its own path, and a link between them or into the source that leads nowhere,
or to a heading that is not there, fails the build."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TRACKED = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout.split("\n")
DOCUMENTS = [path for path in TRACKED if path.endswith(".md")]


def build(root: Path, site: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--config-file", root / "mkdocs.yml",
                           "--site-dir", site], cwd=root, capture_output=True, text=True, timeout=300)


def page(document: str) -> str:
    """Where mkdocs puts a document's page: a folder's README is its index."""
    path = Path(document)
    if path.name == "README.md":
        return str(path.parent / "index.html")
    return str(path.with_suffix("") / "index.html")


def test_the_documents_build_with_every_link_and_anchor_found(tmp_path):
    site = tmp_path / "site"
    result = build(ROOT, site)
    assert result.returncode == 0, result.stdout + result.stderr
    missing = [document for document in DOCUMENTS if not (site / page(document)).is_file()]
    assert missing == []


# (document, text in it, what it becomes, what the build says): a link from each kind of
# document to each other kind, and within a page.
BREAKS = [
    ("README.md", "(docs/scripts.md)", "(docs/scripts.md#no-such-heading)",
     "does not contain an anchor '#no-such-heading'"),
    ("docs/integrating.md", "(../DEVELOPERS.md#the-debian-package)", "(../DEVELOPERS.md#the-debian-packages)",
     "does not contain an anchor '#the-debian-packages'"),
    ("DEVELOPERS.md", "(docs/integrating.md#the-booted-device)", "(docs/integration.md#the-booted-device)",
     "'docs/integration.md'"),
    ("docs/reference.md", "(#the-runner-and-its-exception)", "(#the-runner)", "'#the-runner', but there is no such anchor"),
    ("docs/scripts.md", "(../stubs/zembric-stubs/__init__.pyi)", "(../stubs/zembric-stubs/init.pyi)",
     "'../stubs/zembric-stubs/init.pyi'"),
    ("README.md", "(examples/tour.py)", "(examples/)", "'examples/'"),
]


@pytest.mark.parametrize("document, text, broken, said", BREAKS + [(None, None, None, None)],
                         ids=[f"{document} {broken}" for document, _, broken, _ in BREAKS] + ["unbroken"])
def test_a_broken_link_fails_the_build(document, text, broken, said, tmp_path):
    """On a copy of the tracked files without git's metadata, as an unpacked sdist has them."""
    tree = tmp_path / "tree"
    for path in filter(None, TRACKED):
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / path, tree / path)
    if document:
        original = (tree / document).read_text(encoding="utf-8")
        assert text in original
        (tree / document).write_text(original.replace(text, broken, 1), encoding="utf-8")
    result = build(tree, tmp_path / "site")
    if document is None:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode != 0
        assert f"'{document}'" in result.stderr and said in result.stderr, result.stderr
