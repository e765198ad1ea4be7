"""The exceptions of the package. The classes for the library's result codes
(dornak.Busy, dornak.NoAnswer, ...) are generated from the header into
_tables.py and derive from Error."""
from __future__ import annotations

from typing import ClassVar, Optional, Sequence


class Error(Exception):
    """A call of the library failed: code, name and meaning of its result
    code, the function, and the library's debug lines of that call."""

    code: ClassVar[Optional[int]] = None
    name: ClassVar[str] = ""
    meaning: ClassVar[str] = ""

    def __init__(self, function: str, causes: Sequence[str] = (), detail: str = "", value: Optional[int] = None):
        self.function = function
        self.causes = list(causes)
        self.detail = detail
        # The value the library returned; differs from code only for a code
        # that the header does not list.
        self.value = value if value is not None else self.code
        super().__init__(self._text())

    def _text(self) -> str:
        if self.value is not None:
            head = f"{self.function} returned {self.value} ({self.name or 'unknown code'}: {self.meaning or 'not in the header'})"
        else:
            head = f"{self.function} failed"
        if self.detail:
            head += f": {self.detail}"
        return "\n".join([head] + [f"cause: {line}" for line in self.causes])


class UnknownResult(Error):
    """A negative value that the header's list does not hold."""

    name = "UNKNOWN"
    meaning = "not a result code of the header"


class NegativeResponse(Error):
    """The ECU answered 7F: service, negative response code and its name
    (ISO 14229-1 on CAN, ISO 14230-3 on a K-line)."""

    def __init__(self, function: str, response: bytes, service_name: str, nrc_name: str):
        self.response = bytes(response)
        self.service = self.response[1] if len(self.response) > 1 else None
        self.nrc = self.response[2] if len(self.response) > 2 else None
        self.service_name = service_name
        self.nrc_name = nrc_name
        super().__init__(function)

    def _text(self) -> str:
        if self.service is None or self.nrc is None:
            return f"negative response too short to decode: {self.response.hex(' ').upper()}"
        service = f"{self.service_name} (0x{self.service:02X})" if self.service_name else f"service 0x{self.service:02X}"
        return f"negative response to {service}: 0x{self.nrc:02X} {self.nrc_name or '(no name)'}"


class StaleLine(Error):
    """A Line (or Flash) used after the session selected another line, read
    the firmware version (which clears the line selection) or was closed:
    its requests would go wherever the library's line now points."""

    def _text(self) -> str:
        return f"{self.function}: {self.detail}"


class VerificationFailed(Error):
    """An answer that the library reported as success, but which is not the
    one asked for: a flash whose ECU reports another address, byte count or
    CRC-32 than the file's (converted method), a verify routine not answered
    positively, a seed request answered with something else."""

    def _text(self) -> str:
        return f"{self.function}: verification failed: {self.detail}"


class LibraryNotFound(OSError):
    """The Dornak library could not be found or loaded: path and reason."""

    def __init__(self, path: str, reason: str):
        self.path = path
        self.reason = reason
        super().__init__(f"cannot load the Dornak library {path}: {reason}")
