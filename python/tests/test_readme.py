"""The examples of python/README.md, run as written, each in a fresh
process (a fresh library and simulated interface) against the installed
package."""
import os
import re
import subprocess
import sys

import pytest

from conftest import OUT, ROOT, write_srec

EXAMPLES = re.findall(r"```python\n(.*?)```", (ROOT / "python" / "README.md").read_text(), re.S)


def test_readme_has_the_examples():
    text = "\n".join(EXAMPLES)
    for needle in ("Interface()", "F1\\x90", "\\x19\\x02", "key_from_seed", "flash(", "init()"):
        assert needle in text, needle


def run_example(example, folder, **extra):
    environment = dict(os.environ, DORNAK_LIBRARY=str(OUT), **extra)
    environment.pop("DORNAK_DEBUG_OUTPUT", None)
    return subprocess.run([sys.executable, "-c", example], cwd=folder, env=environment,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_readme_example_runs(example, tmp_path):
    write_srec(tmp_path / "image.s19", [(0x50000, bytes(range(256)) * 6)])
    run = run_example(example, tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip(), "every example prints what it read"
    assert "Traceback" not in run.stderr


def test_flash_example_drives_a_tqdm_bar_to_the_end(tmp_path):
    # A stand-in with tqdm's n and update(), where tqdm itself is not installed.
    (tmp_path / "tqdm.py").write_text(
        "class tqdm:\n"
        "    def __init__(self, total, unit):\n        self.n = 0\n"
        "    def __enter__(self):\n        return self\n"
        "    def __exit__(self, *a):\n        print('bar at', self.n)\n"
        "    def update(self, k):\n        assert k >= 0\n        self.n += k\n")
    write_srec(tmp_path / "image.s19", [(0x50000, bytes(range(256)) * 6)])
    example = next(e for e in EXAMPLES if "tqdm" in e)
    run = run_example(example, tmp_path, PYTHONPATH=str(tmp_path))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "bar at 100" in run.stdout
