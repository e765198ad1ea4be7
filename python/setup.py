"""Builds the package; the tables of dornak/_tables.py are generated here
from the C sources around this folder (tables.py says which)."""
import os
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables  # noqa: E402


class BuildWithTables(build_py):
    def run(self) -> None:
        super().run()
        root = tables.source_root()
        if not (root / "include" / "dornak.h").is_file():
            raise SystemExit(
                f"dornak: cannot generate the result-code table: {root / 'include' / 'dornak.h'} is missing "
                "(build from the Dornak source tree, or set DORNAK_SOURCE_ROOT to it)"
            )
        target = Path(self.build_lib) / "dornak" / "_tables.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        tables.generate(root, target)


setup(cmdclass={"build_py": BuildWithTables})
