"""mkdocs hooks: the documents as a site whose root is the repository's.

The documents link to each other and to the source by their paths in the repository
(README.md to docs/scripts.md, docs/ to ../DEVELOPERS.md and ../examples/tour.py), as a reader
of the repository follows them. mkdocs only knows the files below its docs_dir, so the site
is made of every file of the repository instead, each at its own path: then a link that
leads nowhere, or to a heading that is not there, is a warning, which `--strict` makes an
error. Headings get the ids the forge's renderer gives them, so that an anchor checked here
is one that works there.
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

from mkdocs.structure.files import File, Files

# What a tree that is no git checkout (an unpacked sdist) holds besides its own files.
UNTRACKED = {".git", "build", "dist", "site", ".venv", "__pycache__", ".pytest_cache", ".hypothesis"}


def repository_files(root: Path) -> list[str]:
    """The repository's files, as paths relative to its top: the tracked ones of a checkout."""
    if (root / ".git").exists():
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=root, capture_output=True, check=True).stdout
        return [path for path in listed.decode().split("\0") if path and (root / path).is_file()]
    found = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(name for name in subdirectories if name not in UNTRACKED)
        found += [os.path.relpath(os.path.join(directory, name), root) for name in sorted(names)]
    return found


def on_config(config, **_):
    config.mdx_configs.setdefault("toc", {})["slugify"] = forge_slug
    return config


def on_files(files: Files, config, **_) -> Files:
    root = Path(config.config_file_path).resolve().parent
    return Files([File(path, str(root), config.site_dir, config.use_directory_urls)
                  for path in repository_files(root)])


def forge_slug(text: str, separator: str) -> str:
    """A heading's id as the forge makes it: lower case, punctuation dropped, each blank a
    hyphen (no runs of them merged)."""
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", separator)
