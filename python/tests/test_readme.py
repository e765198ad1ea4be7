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


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_readme_example_runs(example, tmp_path):
    write_srec(tmp_path / "image.s19", [(0x50000, bytes(range(256)) * 6)])
    environment = dict(os.environ, DORNAK_LIBRARY=str(OUT))
    environment.pop("DORNAK_DEBUG_OUTPUT", None)
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip(), "every example prints what it read"
    assert "Traceback" not in run.stderr
