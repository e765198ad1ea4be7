"""Finding and loading the library, its fifteen functions as ctypes
declarations, and the capture of its debug lines per call."""
from __future__ import annotations

import atexit
import ctypes
import os
import struct
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from ._errors import LibraryNotFound

_i32 = ctypes.c_int32
_u8p = ctypes.POINTER(ctypes.c_uint8)
_vp = ctypes.c_void_p

# The declarations of include/dornak.h (all __cdecl, so CDLL on every
# platform). The tests compare them with the header's prototypes.
PROTOTYPES: Dict[str, Tuple[type, Tuple[type, ...]]] = {
    "_openSession": (_i32, ()),
    "_closeSession": (_i32, ()),
    "_getVersion": (_i32, ()),
    "_getFirmwareVersion": (_i32, (_u8p, _i32)),
    "_getAnalogicData": (_i32, (_i32, _vp)),
    "_changeComLine": (_i32, (_i32,)),
    "_changeComParam": (_i32, (_i32, _u8p, _i32)),
    "_bindProtocol": (_i32, (_u8p, _i32)),
    "_performInit": (_i32, (_u8p, _i32, _u8p, _i32)),
    "_writeAndRead": (_i32, (_u8p, _i32, _u8p, _i32, _u8p, _i32, _i32)),
    "_broadcast": (_i32, (_u8p, _i32, _u8p, _i32, _i32)),
    "_writeAndReadMultipleFrames": (_i32, (_u8p, _i32, _u8p, _i32, _i32, _u8p, _i32, _i32)),
    "_performTransferData": (_vp, (_u8p, _i32, ctypes.c_char_p)),
    "_getOperationStatus": (_i32, (_vp, ctypes.POINTER(_i32), ctypes.POINTER(_i32))),
    "_getOperationResult": (_i32, (_vp, _u8p, ctypes.c_uint32)),
}


def pointer_bits() -> int:
    return struct.calcsize("P") * 8


def library_file_name() -> str:
    """The library's file name for this Python: libdornak.so, Dornak.dll for
    a 32-bit Python on Windows, Dornak64.dll for a 64-bit one."""
    if sys.platform == "win32":
        return "Dornak64.dll" if pointer_bits() == 64 else "Dornak.dll"
    return "libdornak.so"


def find_library(folder: Optional[str] = None) -> Path:
    """The explicit folder, else DORNAK_LIBRARY (a folder or the library
    file itself), else this package's folder."""
    if folder is not None:
        where = Path(folder)
    elif os.environ.get("DORNAK_LIBRARY"):
        where = Path(os.environ["DORNAK_LIBRARY"])
    else:
        where = Path(__file__).resolve().parent
    path = where if where.is_file() else where / library_file_name()
    if path.is_file():
        return path
    if sys.platform == "win32" and pointer_bits() == 64 and (path.parent / "Dornak.dll").is_file():
        raise LibraryNotFound(
            str(path),
            f"it is missing, and {path.parent / 'Dornak.dll'} beside it is the 32-bit library, which a 64-bit "
            "Python cannot load (Windows loads a DLL only into a process of its own width: error 193). "
            "Install Dornak64.dll, the 64-bit bridge, into that folder, or use a 32-bit Python",
        )
    if folder is None and not os.environ.get("DORNAK_LIBRARY"):
        return_hint = " (give the folder as Interface(folder) or in DORNAK_LIBRARY)"
    else:
        return_hint = ""
    raise LibraryNotFound(str(path), "no such file" + return_hint)


class _Activity:
    """One call of the library, or one flash from start to its observed end,
    with the span of debug lines written meanwhile."""

    __slots__ = ("locking", "start", "overlapped")

    def __init__(self, locking: bool, start: int):
        self.locking = locking
        self.start = start
        self.overlapped = False


class DebugLog:
    """The library's debug lines through DORNAK_DEBUG_OUTPUT.

    The library appends every line to the file that the variable names when
    the line is written. The lines carry no thread, so they are told apart
    by the library's lock: the locking functions and the flash worker run
    one at a time, and a call refused with -2 writes nothing. The lines
    written while a call ran are its own when nothing else of this package
    ran meanwhile; when something did, a call that got -2 has none, and a
    call that ran has those that no flash claimed. Before each locking call
    the running flashes are polled, so a flash that has ended claims its
    lines before the next call's span opens.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._lines: List[str] = []  # the lines read since nothing was active
        self._base = 0  # sequence number of _lines[0]
        self._claimed: Set[int] = set()
        self._active: Dict[int, _Activity] = {}
        self._next_id = 0
        self._offset = 0
        self._partial = b""
        self.echo = False
        value = os.environ.get("DORNAK_DEBUG_OUTPUT", "")
        if value and value != "stderr":
            self.path = value  # the user's file: read from its current end
            try:
                self._offset = os.path.getsize(value)
            except OSError:
                self._offset = 0
            return
        self.echo = value == "stderr"
        directory = tempfile.mkdtemp(prefix="dornak-debug-")
        self.path = os.path.join(directory, "debug.log")
        os.environ["DORNAK_DEBUG_OUTPUT"] = self.path

        def remove() -> None:
            for name in (self.path, directory):
                try:
                    os.remove(name) if name == self.path else os.rmdir(name)
                except OSError:
                    pass

        atexit.register(remove)

    def _read(self) -> int:
        """Reads the lines added since the last read (lock held); returns the
        sequence number after the last complete line."""
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self._offset:
                    self._offset = 0  # the file was replaced
                f.seek(self._offset)
                data = f.read()
        except OSError:
            data = b""
        self._offset += len(data)
        data = self._partial + data
        *complete, self._partial = data.split(b"\n")
        for raw in complete:
            line = raw.decode("utf-8", "replace").rstrip(" \t\r")
            if line:
                self._lines.append(line)
                if self.echo:
                    sys.stderr.write(line + "\n")
        return self._base + len(self._lines)

    def begin(self, locking: bool) -> int:
        with self._lock:
            activity = _Activity(locking, self._read())
            for other in self._active.values():
                if other.locking or locking:
                    other.overlapped = True
                    activity.overlapped = True
            key = self._next_id
            self._next_id += 1
            self._active[key] = activity
            return key

    def end(self, key: int, refused: bool) -> List[str]:
        """Closes the span of an activity; its cause lines (the library's
        "DORNAK - " lines)."""
        with self._lock:
            activity = self._active.pop(key)
            stop = self._read()
            mine: List[int] = []
            if not (activity.overlapped and refused):
                mine = [i for i in range(activity.start, stop) if i not in self._claimed]
                if activity.overlapped:
                    self._claimed.update(mine)
            lines = [self._lines[i - self._base] for i in mine]
            if not self._active:  # nobody can ask for the lines kept so far
                self._base = stop
                self._lines.clear()
                self._claimed.clear()
            return [line for line in lines if line.startswith("DORNAK - ")]


_libraries: Dict[str, "Library"] = {}
_libraries_lock = threading.Lock()
_debug_log: Optional[DebugLog] = None


class Library:
    """One loaded library file (a process holds one state per file)."""

    def __init__(self, path: Path):
        self.path = path
        try:
            self.dll = ctypes.CDLL(str(path))
        except OSError as error:
            reason = str(error)
            if sys.platform == "win32" and pointer_bits() == 64 and getattr(error, "winerror", None) == 193:
                reason = (f"{reason}: it is a 32-bit library, which a 64-bit Python cannot load (Windows loads a "
                          "DLL only into a process of its own width); use Dornak64.dll, the 64-bit bridge, or a "
                          "32-bit Python")
            raise LibraryNotFound(str(path), reason) from None
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                function = getattr(self.dll, name)
            except AttributeError:
                raise LibraryNotFound(str(path), f"it does not export {name}") from None
            function.restype = restype
            function.argtypes = list(argtypes)
        self.debug = _shared_debug_log()
        # _changeComLine destroys the line context that the three operation
        # functions read without the library's lock: they must not overlap.
        self.line_guard = threading.RLock()
        self.running_flashes: List[Any] = []
        self.flashes_lock = threading.Lock()
        self.generation = 0


def _shared_debug_log() -> DebugLog:
    global _debug_log
    if _debug_log is None:
        _debug_log = DebugLog()
    return _debug_log


def load(folder: Optional[str] = None) -> Library:
    path = find_library(folder).resolve()
    with _libraries_lock:
        _shared_debug_log()  # DORNAK_DEBUG_OUTPUT is set before the library loads
        library = _libraries.get(str(path))
        if library is None:
            library = Library(path)
            _libraries[str(path)] = library
        return library


def as_bytes(data: Sequence[int]) -> Tuple[object, int]:
    """A ctypes byte array of data and its length (None for no data)."""
    raw = bytes(data)
    if not raw:
        return None, 0
    return (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw), len(raw)
