"""The build backend: setuptools's, taken from the installing Python itself.

pip's build isolation hides the interpreter's own packages and would fetch
setuptools (and wheel) from an index, so `pip install ./python` would fail
without network although they are installed (Debian's python3-setuptools and
python3-wheel, also seen from a venv made of that Python). pyproject.toml
therefore requires nothing and names this module, which puts the site
folders of the interpreter and of its base installation back on the path and
hands the hooks to setuptools.build_meta. A setuptools older than 70.1 needs
the wheel package to write a wheel; where that is missing, the wheel of this
pure-Python package is written here from setuptools's build_py output and
metadata.
"""
import base64
import hashlib
import importlib.util
import os
import site
import sys
import tempfile
import zipfile

for _folder in site.getsitepackages() + site.getsitepackages([sys.base_prefix]) + [site.getusersitepackages()]:
    if _folder not in sys.path:
        sys.path.append(_folder)

from setuptools import build_meta as _backend  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403  (the PEP 517 hooks)


def _setuptools_writes_wheels() -> bool:
    """setuptools 70.1 and later has its own bdist_wheel; before, the wheel
    package's."""
    return (importlib.util.find_spec("wheel") is not None
            or importlib.util.find_spec("setuptools.command.bdist_wheel") is not None)


def get_requires_for_build_wheel(config_settings=None):  # noqa: F811
    return []


def get_requires_for_build_editable(config_settings=None):  # noqa: F811
    return []


def get_requires_for_build_sdist(config_settings=None):  # noqa: F811
    return []


if not _setuptools_writes_wheels():
    # Without these hooks pip asks build_wheel for the metadata too.
    del prepare_metadata_for_build_wheel  # noqa: F821

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: F811
        from distutils.core import run_setup

        with tempfile.TemporaryDirectory() as build:
            distribution = run_setup("setup.py", ["build_py", "--build-lib", build], stop_after="run")
            name, version = distribution.get_name(), distribution.get_version()
            info = f"{name}-{version}.dist-info"
            files = {}
            for folder, _, names in os.walk(build):
                for file_name in names:
                    path = os.path.join(folder, file_name)
                    with open(path, "rb") as f:
                        files[os.path.relpath(path, build).replace(os.sep, "/")] = f.read()
            with tempfile.TemporaryFile("w+") as metadata:
                distribution.metadata.write_pkg_file(metadata)
                metadata.seek(0)
                files[f"{info}/METADATA"] = metadata.read().encode()
            files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: dornak_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
            record = []
            for path, data in files.items():
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                record.append(f"{path},sha256={digest},{len(data)}")
            record.append(f"{info}/RECORD,,")
            files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
            wheel_name = f"{name}-{version}-py3-none-any.whl"
            with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
                for path, data in files.items():
                    wheel.writestr(path, data)
        return wheel_name


__all__ = [name for name in dir(_backend) if not name.startswith("_")]
