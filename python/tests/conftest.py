"""Fixtures of the package's tests: the built library with the simulated
interface beside it (DORNAK_LIBRARY names the folder, build/native/out by
default), a reset simulated device for each test, and S-record images."""
import ctypes
import os
import shutil
import subprocess
from pathlib import Path
from typing import Iterator, List, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
OUT = Path(os.environ.get("DORNAK_LIBRARY") or ROOT / "build" / "native" / "out")
os.environ["DORNAK_LIBRARY"] = str(OUT)

# The simulated ECU's key: seed XOR this constant (built-in profile).
SECURITY_CONSTANT = 0x5A5AA5A5


def write_srec(path: Path, segments: List[Tuple[int, bytes]]) -> Path:
    """An S-record file: S3 records of 32 bytes, S7 end record."""
    lines = ["S00600004844521B"]
    for base, data in segments:
        for offset in range(0, len(data), 32):
            chunk = data[offset:offset + 32]
            body = bytes([len(chunk) + 5]) + (base + offset).to_bytes(4, "big") + chunk
            lines.append("S3" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
    body = bytes([5, 0, 0, 0, 0])
    lines.append("S7" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF))
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="session")
def memory_out(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("memory") / "ecu-memory.s19"


@pytest.fixture(scope="session")
def simulator(memory_out: Path) -> ctypes.CDLL:
    """The control functions of the simulated interface that the library
    loads (the same file, so the same device)."""
    os.environ["HALVEN_SIM_MEMORY_OUT"] = str(memory_out)
    sim = ctypes.CDLL(str(OUT / "libhalven.so"))
    sim.HvSimReadMemory.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_int32]
    return sim


@pytest.fixture
def vci(simulator: ctypes.CDLL) -> Iterator["object"]:
    """An open session. The simulated device is not reset between tests: the
    library prepares the device at the first open of the process only."""
    import dornak

    with dornak.Interface() as interface:
        yield interface


def unlock(line: "object") -> None:
    """Programming session and security access level 1 of the UDS ECU."""
    line.request(b"\x10\x02")
    seed = line.request(b"\x27\x01")[2:]
    key = (int.from_bytes(seed, "big") ^ SECURITY_CONSTANT).to_bytes(len(seed), "big")
    line.request(b"\x27\x02" + key)


def srec_equal(memory: Path, image: Path, start: int, end: int) -> subprocess.CompletedProcess:
    """srec_cmp (srecord) judges the ECU memory in [start, end) against the
    image: exit 0 when they hold the same bytes at the same addresses."""
    if shutil.which("srec_cmp") is None:
        pytest.fail("srec_cmp (Debian package srecord) is missing")
    return subprocess.run(["srec_cmp", str(memory), "-crop", hex(start), hex(end), str(image)],
                          capture_output=True, text=True)
