"""Finding the library, the cause lines of a failed call, and the tables
and declarations against include/dornak.h."""
import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

import dornak
from dornak import _library
from conftest import OUT, ROOT

HEADER = ROOT / "include" / "dornak.h"


def test_missing_library_names_the_file(tmp_path):
    with pytest.raises(dornak.LibraryNotFound) as missing:
        dornak.Interface(tmp_path)
    assert missing.value.path == str(tmp_path / "libdornak.so")
    assert "no such file" in str(missing.value)


def test_folder_argument_wins_over_the_variable(monkeypatch, tmp_path):
    monkeypatch.setenv("DORNAK_LIBRARY", str(tmp_path))
    assert _library.find_library(str(OUT)) == OUT / "libdornak.so"
    with pytest.raises(dornak.LibraryNotFound):
        _library.find_library()
    monkeypatch.setenv("DORNAK_LIBRARY", str(OUT / "libdornak.so"))  # the file itself
    assert _library.find_library() == OUT / "libdornak.so"


@pytest.mark.parametrize("bits, present, expected, message", [
    (32, ["Dornak.dll"], "Dornak.dll", None),
    (64, ["Dornak64.dll", "Dornak.dll"], "Dornak64.dll", None),
    (64, ["Dornak.dll"], None, "32-bit library, which a 64-bit Python cannot load"),
    (64, [], None, "no such file"),
])
def test_windows_library_by_the_width_of_python(monkeypatch, tmp_path, bits, present, expected, message):
    monkeypatch.setattr(_library.sys, "platform", "win32")
    monkeypatch.setattr(_library, "pointer_bits", lambda: bits)
    for name in present:
        (tmp_path / name).write_bytes(b"")
    if expected:
        assert _library.find_library(str(tmp_path)) == tmp_path / expected
    else:
        with pytest.raises(dornak.LibraryNotFound, match=message) as missing:
            _library.find_library(str(tmp_path))


def test_failed_call_carries_the_cause_line_of_that_call(tmp_path):
    # A copy of the output folder without the CAN protocol file of type 3:
    # a second library file, so a second library state in this process.
    folder = tmp_path / "out"
    shutil.copytree(OUT, folder, ignore=shutil.ignore_patterns("P_Delta.pro", "dornak", "*.jsonl"))
    vci = dornak.Interface(folder)
    with vci:
        ecu = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
        with pytest.raises(dornak.Error) as failed:
            ecu.request(b"\x22\xF1\x90")
        causes = failed.value.causes
        assert any("P_Delta.pro" in line and line.startswith("DORNAK - ") for line in causes), causes
        assert "cause: DORNAK - " in str(failed.value)
        # The next failing call carries its own lines only, not the earlier ones.
        with pytest.raises(dornak.UnknownLine) as unknown:
            vci.line(99, protocol=3, tx=0x7E0, rx=0x7E8)
        assert not any("P_Delta.pro" in line for line in unknown.value.causes)


def c_result_codes():
    """The header's list as the C preprocessor reads it."""
    if shutil.which("cc") is None:
        pytest.fail("a C compiler is needed to read the header")
    source = ROOT / "build" / "python-tests-codes.c"
    program = source.with_suffix("")
    source.parent.mkdir(exist_ok=True)
    source.write_text(
        '#include <stdio.h>\n#include "dornak.h"\n'
        '#define ROW(name, internal, value, text) printf("%s\\t%s\\t%d\\t%s\\n", #name, #internal, DORNAK_##name, text);\n'
        "int main(void) { DORNAK_RESULT_CODES(ROW) return 0; }\n")
    subprocess.run(["cc", "-I", str(HEADER.parent), "-o", str(program), str(source)], check=True)
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return [tuple(int(f) if i == 2 else f for i, f in enumerate(line.split("\t"))) for line in out.splitlines()]


def test_result_codes_equal_the_header():
    codes = c_result_codes()
    assert list(dornak.RESULT_CODES) == codes
    for name, internal, value, meaning in codes:
        cls = getattr(dornak, internal)
        assert issubclass(cls, dornak.Error)
        assert (cls.code, cls.name, cls.meaning) == (value, name, meaning)


def test_diagnostic_names_equal_the_cli_table():
    """Every service and negative response name, UDS and KWP2000, as the
    CLI's own functions give them for each byte value."""
    source = ROOT / "build" / "python-tests-names.cpp"
    program = source.with_suffix("")
    source.write_text(
        '#include <cstdio>\n#include "diagnostic_names.h"\nusing namespace dornak::cli;\n'
        "int main() { for (int v = 0; v < 256; ++v) { auto b = static_cast<uint8_t>(v);\n"
        '  std::printf("%d\\t%s\\t%s\\t%s\\t%s\\n", v, std::string(serviceName(b)).c_str(),\n'
        "    std::string(nrcName(b)).c_str(), std::string(kwpServiceName(b)).c_str(),\n"
        "    std::string(kwpNrcName(b)).c_str()); } }\n")
    subprocess.run(["c++", "-std=c++20", "-I", str(ROOT / "tools" / "dornak"), "-I", str(ROOT / "src" / "shared"),
                    "-I", str(ROOT / "include"), "-o", str(program), str(source),
                    str(ROOT / "tools" / "dornak" / "diagnostic_names.cpp")], check=True)
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    from dornak import _tables
    for row in out.splitlines():
        value, service, nrc, kwp_service, kwp_nrc = (row.split("\t") + [""] * 5)[:5]
        v = int(value)
        assert _tables.SERVICES.get(v, "") == service, hex(v)
        assert _tables.NRCS.get(v, "") == nrc, hex(v)
        assert (_tables.KWP_SERVICES.get(v) or _tables.SERVICES.get(v, "")) == kwp_service, hex(v)
        assert (_tables.KWP_NRCS.get(v) or _tables.NRCS.get(v, "")) == kwp_nrc, hex(v)


C_TYPES = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "void *": ctypes.c_void_p,
           "DORNAK_OPERATION": ctypes.c_void_p, "const char *": ctypes.c_char_p,
           "uint8_t *": ctypes.POINTER(ctypes.c_uint8), "const uint8_t *": ctypes.POINTER(ctypes.c_uint8),
           "int32_t *": ctypes.POINTER(ctypes.c_int32)}


def test_declarations_equal_the_header_prototypes():
    text = re.sub(r"\s+", " ", HEADER.read_text())
    found = re.findall(r"DORNAK_API (\w+(?: \*)?) DORNAK_CALL (_\w+)\(([^)]*)\);", text)
    assert len(found) == 15
    for result, name, arguments in found:
        parameters = [] if arguments.strip() == "void" else [
            re.sub(r"\s*\b\w+$", "", a.strip()).replace(" *", " *").strip() for a in arguments.split(",")]
        restype, argtypes = _library.PROTOTYPES[name]
        assert restype == C_TYPES[result.strip()], name
        assert list(argtypes) == [C_TYPES[p.replace("*", " *").replace("  ", " ").strip()] for p in parameters], name
