"""The build backend: setuptools's, taken from the installing Python itself.

pip's build isolation hides the interpreter's own packages and would fetch
setuptools (and wheel) from an index, so `pip install ./python` would fail
without network although they are installed (Debian's python3-setuptools and
python3-wheel, also seen from a venv made of that Python). pyproject.toml
therefore requires nothing and names this module, which puts the site
folders of the interpreter and of its base installation back on the path and
hands every hook to setuptools.build_meta; only what is still missing then is
asked for (and fetched by pip where it can).
"""
import importlib.util
import site
import sys

for _folder in site.getsitepackages() + site.getsitepackages([sys.base_prefix]) + [site.getusersitepackages()]:
    if _folder not in sys.path:
        sys.path.append(_folder)

from setuptools import build_meta as _backend  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403  (the PEP 517 hooks)


def _missing() -> list:
    return [] if importlib.util.find_spec("wheel") is not None else ["wheel"]


def get_requires_for_build_wheel(config_settings=None):  # noqa: F811
    return _missing()


def get_requires_for_build_editable(config_settings=None):  # noqa: F811
    return _missing()


def get_requires_for_build_sdist(config_settings=None):  # noqa: F811
    return []


__all__ = [name for name in dir(_backend) if not name.startswith("_")]
