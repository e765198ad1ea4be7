"""Reads the tables that the package takes from the C sources, at build time.

The result codes come from DORNAK_RESULT_CODES in include/dornak.h, the UDS
service and negative response names from src/shared/wire.h, and the KWP2000
names that differ from them from tools/dornak/diagnostic_names.cpp: the
package carries no list of its own. setup.py writes them into
dornak/_tables.py; the tests read the sources again and compare.
"""
from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Dict, List, NamedTuple


class ResultCode(NamedTuple):
    name: str  # after DORNAK_, e.g. NO_ANSWER
    internal: str  # the library's internal name, e.g. NoAnswer
    value: int
    meaning: str


def source_root() -> Path:
    """The repository around python/, or DORNAK_SOURCE_ROOT."""
    given = os.environ.get("DORNAK_SOURCE_ROOT")
    return Path(given) if given else Path(__file__).resolve().parent.parent


def _macro_body(text: str, macro: str) -> str:
    """The body of a '#define MACRO(X) ...' spread over continued lines."""
    match = re.search(r"#define\s+" + re.escape(macro) + r"\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    if match is None:
        raise ValueError(f"{macro} not found")
    return match.group(1).replace("\\\n", "\n")


def result_codes(header: Path) -> List[ResultCode]:
    body = _macro_body(header.read_text(encoding="utf-8"), "DORNAK_RESULT_CODES")
    rows = re.findall(r'X\(\s*(\w+)\s*,\s*(\w+)\s*,\s*(-?\d+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)', body)
    if not rows or len(rows) != body.count("X("):
        raise ValueError(f"cannot read every row of DORNAK_RESULT_CODES in {header}")
    return [ResultCode(n, i, int(v), m) for n, i, v, m in rows]


def _byte_list(text: str, macro: str) -> Dict[int, str]:
    body = _macro_body(text, macro)
    rows = re.findall(r'X\(\s*\w+\s*,\s*0x([0-9A-Fa-f]{2})\s*,\s*"([^"]*)"\s*\)', body)
    if not rows or len(rows) != body.count("X("):
        raise ValueError(f"cannot read every row of {macro}")
    return {int(v, 16): name for v, name in rows}


def _switch_cases(text: str, function: str) -> Dict[int, str]:
    """case 0xNN: return "name"; rows of one function's switch."""
    match = re.search(r"\b" + re.escape(function) + r"\(uint8_t \w+\)\s*\{(.*?)\n\}", text, re.S)
    if match is None:
        raise ValueError(f"{function} not found")
    rows = re.findall(r'case 0x([0-9A-Fa-f]{2}):\s*return "([^"]*)";', match.group(1))
    if not rows:
        raise ValueError(f"no cases in {function}")
    return {int(v, 16): name for v, name in rows}


def diagnostic_names(wire_header: Path, names_source: Path) -> Dict[str, Dict[int, str]]:
    wire = wire_header.read_text(encoding="utf-8")
    names = names_source.read_text(encoding="utf-8")
    return {
        "services": _byte_list(wire, "DORNAK_SERVICE_LIST"),
        "nrcs": _byte_list(wire, "DORNAK_NRC_LIST"),
        "kwp_services": _switch_cases(names, "kwpServiceName"),
        "kwp_nrcs": _switch_cases(names, "kwpNrcName"),
    }


def read_all(root: Path) -> tuple:
    codes = result_codes(root / "include" / "dornak.h")
    names = diagnostic_names(root / "src" / "shared" / "wire.h", root / "tools" / "dornak" / "diagnostic_names.cpp")
    return codes, names


def _class_name(code: ResultCode) -> str:
    return code.internal


def render(codes: List[ResultCode], names: Dict[str, Dict[int, str]]) -> str:
    """The text of dornak/_tables.py."""
    out = [
        '"""Generated at build time from include/dornak.h, src/shared/wire.h and',
        'tools/dornak/diagnostic_names.cpp; do not edit."""',
        "from typing import Dict, Tuple",
        "",
        "from ._errors import Error",
        "",
        "# (name after DORNAK_, internal name, value, meaning), in the header's order.",
        "RESULT_CODES: Tuple[Tuple[str, str, int, str], ...] = (",
    ]
    out += [f"    ({c.name!r}, {c.internal!r}, {c.value}, {c.meaning!r})," for c in codes]
    out += [")", ""]
    for c in codes:
        out += [
            "",
            f"class {_class_name(c)}(Error):",
            f'    """{c.value}: {c.meaning}."""',
            "",
            '    __module__ = "dornak"',
            f"    code = {c.value}",
            f"    name = {c.name!r}",
            f"    meaning = {c.meaning!r}",
            "",
        ]
    out += ["", "ERROR_CLASSES: Dict[int, type] = {"]
    out += [f"    {c.value}: {_class_name(c)}," for c in codes]
    out += ["}", ""]
    for key in ("services", "nrcs", "kwp_services", "kwp_nrcs"):
        out.append(f"{key.upper()}: Dict[int, str] = {{")
        out += [f"    0x{v:02X}: {n!r}," for v, n in sorted(names[key].items())]
        out += ["}", ""]
    out.append("__all__ = [" + ", ".join(repr(_class_name(c)) for c in codes) + "]")
    return "\n".join(out) + "\n"


def generate(root: Path, target: Path) -> None:
    codes, names = read_all(root)
    target.write_text(render(codes, names), encoding="utf-8")
