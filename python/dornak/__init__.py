"""Dornak from Python: sessions, K-line and CAN exchanges and flash
downloads through the Dornak library, errors as exceptions.

    import dornak
    with dornak.Interface() as vci:
        ecu = vci.line(17, protocol=3, tx=0x7E0, rx=0x7E8)
        print(ecu.request(b"\\x22\\xF1\\x90"))
"""
from ._errors import Error, LibraryNotFound, NegativeResponse, StaleLine, UnknownResult, VerificationFailed
from ._flash_file import FlashFileError, FlashImage, read_flash_file
from ._interface import FLASH_METHODS, Flash, Interface, Line
from ._library import find_library, library_file_name
from ._tables import *  # noqa: F401,F403  (every result code's class, also one added later)
from ._tables import (
    RESULT_CODES,
    BadRequest,
    BindingRefused,
    BufferTooSmall,
    Busy,
    InterfaceFailure,
    LibraryMissing,
    NoAnswer,
    NotSetUp,
    ParameterRefused,
    SessionRefused,
    TransferFailed,
    UnknownLine,
    UnknownMeasurement,
    UnknownOperation,
    Unreachable,
)

__version__ = "322.0.0"

__all__ = [
    "Interface", "Line", "Flash", "FLASH_METHODS", "RESULT_CODES", "find_library", "library_file_name",
    "Error", "NegativeResponse", "LibraryNotFound", "StaleLine", "UnknownResult", "VerificationFailed",
    "FlashFileError", "FlashImage", "read_flash_file",
    "InterfaceFailure", "Busy", "LibraryMissing", "Unreachable", "NoAnswer", "UnknownLine", "BindingRefused",
    "BadRequest", "NotSetUp", "BufferTooSmall", "UnknownMeasurement", "SessionRefused", "ParameterRefused",
    "UnknownOperation", "TransferFailed",
]
