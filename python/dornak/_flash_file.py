"""Flash files as the host checks them before a download and verifies them
after: Motorola S-record and Intel HEX read into address-ordered segments,
with the byte count and the CRC-32 that a converted download reports."""
from __future__ import annotations

import zlib
from typing import List, NamedTuple, Optional, Tuple

MAXIMUM_FILE_BYTES = 64 << 20


class FlashFileError(ValueError):
    """A corrupt flash file, found before anything is sent: the line (0 for
    the file as a whole) and what is wrong with it."""

    def __init__(self, path: str, line: int, fault: str):
        self.path, self.line, self.fault = path, line, fault
        where = f"line {line}: " if line else ""
        super().__init__(f"{path}: {where}{fault}")


class FlashImage(NamedTuple):
    format: str  # "S-record" or "Intel HEX"
    segments: List[Tuple[int, bytes]]  # maximal contiguous runs, in address order
    bytes: int
    crc32: int  # of all data bytes in address order

    @property
    def lowest(self) -> int:
        return self.segments[0][0] if self.segments else 0


def _hex(text: str) -> Optional[bytes]:
    try:
        return bytes.fromhex(text) if len(text) % 2 == 0 and " " not in text else None
    except ValueError:
        return None


def _srecord(line: str) -> Tuple[Optional[str], Optional[Tuple[str, int, bytes]]]:
    """(fault, (type, address, data)) of one S-record line."""
    if len(line) < 2 or line[0] != "S":
        return "not an S-record", None
    kind = line[1]
    if kind not in "012356789":
        return f"bad record type S{kind}", None
    raw = _hex(line[2:])
    if not raw:
        return "odd digit count or a character that is not a hex digit", None
    if raw[0] != len(raw) - 1:
        return "count byte does not match the record length", None
    if (~sum(raw[:-1]) & 0xFF) != raw[-1]:
        return "bad checksum", None
    size = 3 if kind in "28" else 4 if kind in "37" else 2
    if len(raw) < 2 + size:
        return "record too short for its address", None
    return None, (kind, int.from_bytes(raw[1:1 + size], "big"), raw[1 + size:-1])


def parse_flash_text(text: str, path: str = "") -> Optional[FlashImage]:
    """The image, or None for a file that is neither S-record nor Intel HEX
    (the converter may read other formats). Raises FlashFileError."""
    stripped = text.lstrip(" \t\r\n")
    if not stripped or stripped[0] not in "S:":
        return None
    srecord = stripped[0] == "S"
    records: List[Tuple[int, bytes, int]] = []
    data_records = 0
    base = 0
    ended = False
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip(" \t\r")
        if not line:
            continue
        if ended:
            raise FlashFileError(path, number, "a record after the end record" if srecord
                                 else "a record after the end-of-file record")
        if srecord:
            fault, record = _srecord(line)
            if fault or record is None:
                raise FlashFileError(path, number, fault or "bad record")
            kind, address, data = record
            if kind in "123":
                records.append((address, data, number))
                data_records += 1
            elif kind in "56" and address != data_records:
                raise FlashFileError(path, number, "count record does not match the data records")
            elif kind in "789":
                ended = True
            continue
        raw = _hex(line[1:])
        if line[0] != ":" or raw is None:
            raise FlashFileError(path, number, "odd digit count or a character that is not a hex digit")
        if len(raw) < 5 or raw[0] != len(raw) - 5:
            raise FlashFileError(path, number, "count byte does not match the record length")
        if sum(raw) & 0xFF:
            raise FlashFileError(path, number, "bad checksum")
        offset, kind, data = int.from_bytes(raw[1:3], "big"), raw[3], raw[4:-1]
        if kind == 0:
            records.append((base + offset, data, number))
        elif kind == 1:
            if data:
                raise FlashFileError(path, number, "end-of-file record with data")
            ended = True
        elif kind in (2, 4):
            if len(data) != 2:
                raise FlashFileError(path, number, "address record without 2 bytes")
            base = int.from_bytes(data, "big") << (4 if kind == 2 else 16)
        elif kind in (3, 5):
            if len(data) != 4:
                raise FlashFileError(path, number, "start address record without 4 bytes")
        else:
            raise FlashFileError(path, number, f"bad record type {kind:02X}")
    if not srecord and not ended:
        raise FlashFileError(path, 0, "no end-of-file record (the file may be cut short)")
    records.sort(key=lambda r: r[0])
    segments: List[Tuple[int, bytearray]] = []
    following = 0
    for address, data, number in records:
        if not data:
            continue
        if address + len(data) > 1 << 32:
            raise FlashFileError(path, number, "data runs past 4 GiB")
        if segments and address < following:
            raise FlashFileError(path, number, "data overlaps an earlier record")
        if not segments or address != following:
            segments.append((address, bytearray()))
        segments[-1][1].extend(data)
        following = address + len(data)
    crc = 0
    for _, data in segments:
        crc = zlib.crc32(data, crc)
    return FlashImage("S-record" if srecord else "Intel HEX", [(a, bytes(d)) for a, d in segments],
                      sum(len(d) for _, d in segments), crc & 0xFFFFFFFF)


def read_flash_file(path: str) -> Optional[FlashImage]:
    try:
        with open(path, "rb") as f:
            raw = f.read(MAXIMUM_FILE_BYTES + 1)
    except OSError as error:
        raise FlashFileError(path, 0, f"cannot be opened: {error.strerror or error}") from None
    if len(raw) > MAXIMUM_FILE_BYTES:
        raise FlashFileError(path, 0, "larger than 64 MiB")
    return parse_flash_text(raw.decode("latin-1"), path)
