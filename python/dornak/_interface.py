"""The session, its lines and flash downloads over the fifteen functions."""
from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
import time
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Union

from . import _library
from ._errors import Error, NegativeResponse, StaleLine, UnknownResult, VerificationFailed
from ._flash_file import FlashImage, read_flash_file
from ._library import Library, as_bytes
from ._tables import ERROR_CLASSES, KWP_NRCS, KWP_SERVICES, NRCS, SERVICES

BytesLike = Union[bytes, bytearray, memoryview, Sequence[int]]

K_LINE_TYPES = {1, 2, 4, 5, 6}
CAN_TYPES = {3, 7, 8, 9, 10, 11, 12, 13, 14}
EXTENDED_ID_TYPES = {9, 10}
# The K-line types whose binding record carries the initialisation kind.
INIT_KIND_TYPES = {1, 4, 5, 6}
# Types whose answers start with the service id, so a 7F answer can be told:
# not the raw frames of type 2, the sender blocks of type 5 or the block
# commands of type 14.
SERVICE_ANSWER_TYPES = {1, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}
# Flash methods of each protocol type, the default first (as the CLI's flash).
FLASH_METHODS: Dict[int, List[str]] = {
    1: ["converted"],
    3: ["segment", "converted"],
    7: ["segment"],
    8: ["segment"],
    9: ["segment"],
    10: ["segment"],
    11: ["segment", "converted"],
    12: ["segment", "converted"],
    13: ["segment"],
    14: ["block"],
}
# Line parameter 1 of types 3 and 12 selects the CAN bit rate.
BITRATE_PARAMETER = {500000: 1, 250000: 2}
OPERATION_RUNNING, OPERATION_DONE = 1, 2
DEFAULT_CAPACITY = 65535


def error_for(function: str, value: int, causes: Sequence[str] = (), detail: str = "") -> Error:
    cls = ERROR_CLASSES.get(value, UnknownResult)
    return cls(function, causes, detail, value)


def _ms(seconds: float) -> int:
    if seconds < 0:
        raise ValueError("a time-out cannot be negative")
    return min(int(round(seconds * 1000)), 0x7FFFFFFF)


class Interface:
    """A session with the vehicle communication interface.

        with dornak.Interface() as vci:
            print(vci.firmware_version().hex(), vci.supply_voltage())

    folder: where the library lies (else DORNAK_LIBRARY, else this package's
    folder). The library allows one session per process; calls from several
    threads are refused with dornak.Busy (-2) while another call runs, and
    the package passes that on as it is, without waiting or retrying.
    """

    def __init__(self, folder: Optional[Union[str, os.PathLike]] = None):
        self._lib: Library = _library.load(None if folder is None else os.fspath(folder))

    # Changes whenever the library's line selection may have: kept with the
    # loaded library, so that two Interface objects of one library agree.
    @property
    def _generation(self) -> int:
        return self._lib.generation

    @_generation.setter
    def _generation(self, value: int) -> None:
        self._lib.generation = value

    @property
    def library_path(self) -> str:
        return str(self._lib.path)

    # ------------------------------------------------------------------ calls

    def _settle_flashes(self) -> None:
        with self._lib.flashes_lock:
            running = list(self._lib.running_flashes)
        for flash in running:
            flash.poll()

    def _call(self, function: str, *args: object) -> int:
        """Calls one of the library's locking functions; a negative result
        raises its error with the debug lines of this call. Running flashes
        are polled first, so that one that has ended claims its lines."""
        lib = self._lib
        self._settle_flashes()
        key = lib.debug.begin(True)
        value: Optional[int] = None
        try:
            if function in ("_changeComLine", "_closeSession"):
                with lib.line_guard:
                    value = getattr(lib.dll, function)(*args)
            else:
                value = getattr(lib.dll, function)(*args)
        finally:
            causes = lib.debug.end(key, refused=value == -2)
        assert value is not None
        if value < 0:
            raise error_for(function, value, causes)
        return value

    # ---------------------------------------------------------------- session

    def open(self) -> int:
        """Opens the session: 0, or 1 when the interface reported a fresh one."""
        value = self._call("_openSession")
        self._generation += 1
        return value

    def close(self) -> None:
        self._call("_closeSession")
        self._generation += 1

    def __enter__(self) -> "Interface":
        self.open()
        return self

    def __exit__(self, exc_type: object, exc: Optional[BaseException], tb: object) -> None:
        # A running flash holds the library and cannot be stopped: the close
        # would be refused with -2. Its end is awaited first; its outcome
        # stays on the Flash object.
        with self._lib.flashes_lock:
            running = list(self._lib.running_flashes)
        for flash in running:
            try:
                flash.wait()
            except Error:
                pass
        try:
            self.close()
        except Error:
            if exc is None:
                raise  # a failed close is the only error: show it

    # ------------------------------------------------------------ information

    def library_version(self) -> Optional[int]:
        """The library's version number (322 for 322.0.0.0); None when it
        cannot be read."""
        value = self._lib.dll._getVersion()
        return value if value > 0 else None

    def firmware_version(self) -> bytes:
        """The first 6 bytes of the interface's firmware version. The library
        clears its line selection here: Lines made before are stale after it."""
        self._generation += 1
        buffer = (ctypes.c_uint8 * 6)()
        self._call("_getFirmwareVersion", buffer, 6)
        return bytes(buffer)

    def supply_voltage(self, kind: int = 3) -> float:
        """The supply voltage in volts (measurement kind 3, 4 or 6)."""
        buffer = ctypes.create_string_buffer(8)
        self._call("_getAnalogicData", kind, ctypes.cast(buffer, ctypes.c_void_p))
        # A 32-bit float: six significant digits are all it holds (12.6, not
        # 12.600000381469727).
        return float(f"{struct.unpack_from('<f', buffer.raw)[0]:.6g}")

    # ------------------------------------------------------------------ lines

    def line(
        self,
        number: int,
        protocol: int,
        *,
        tx: Optional[int] = None,
        rx: Optional[int] = None,
        address: Optional[int] = None,
        init: Optional[str] = None,
        bitrate: Optional[int] = None,
        ext: Optional[int] = None,
        mode: Optional[int] = None,
        alternative_line: bool = False,
        addressing: Optional[BytesLike] = None,
        binding: Optional[BytesLike] = None,
        params: Optional[Dict[int, BytesLike]] = None,
    ) -> "Line":
        """Selects line `number`, binds protocol type `protocol` and returns
        the Line for the ECU named by tx/rx (CAN) or address (K-line).

        init: "fast" (default) or "five-baud" on the K-line types 1, 4, 5, 6.
        bitrate: 500000 or 250000 (types 3 and 12; else the protocol file's).
        ext/mode: address extension and exchange mode (type 7), extended
        address (type 12); alternative_line: the alternative line setting
        (type 8). addressing/binding: the raw records instead; params: line
        parameters by number.
        """
        record = addressing_record(protocol, tx, rx, address, ext, mode, alternative_line, addressing)
        bind = binding_record(protocol, init) if binding is None else bytes(binding)
        parameters: Dict[int, bytes] = {n: bytes(v) for n, v in (params or {}).items()}
        if bitrate is not None:
            if protocol not in (3, 12) or bitrate not in BITRATE_PARAMETER:
                raise ValueError("bitrate is 500000 or 250000, and only under protocol types 3 and 12")
            parameters[1] = bytes([BITRATE_PARAMETER[bitrate]])
        self._generation += 1
        if self._call("_changeComLine", number) == 1:
            # The call re-opened the session with a fresh interface session;
            # the library asks for the line to be selected again.
            self._call("_changeComLine", number)
        data, length = as_bytes(bind)
        self._call("_bindProtocol", data, length)
        for n, value in sorted(parameters.items()):
            data, length = as_bytes(value)
            self._call("_changeComParam", n, data, length)
        return Line(self, number, protocol, record, self._generation)


def addressing_record(
    protocol: int,
    tx: Optional[int],
    rx: Optional[int],
    address: Optional[int],
    ext: Optional[int],
    mode: Optional[int],
    alternative_line: bool,
    raw: Optional[BytesLike],
) -> bytes:
    """The addressing record: the ECU address on a K-line; on CAN the
    request and response identifier, low byte first (2 bytes each, 4 under
    types 9 and 10), then the type's extra bytes."""
    if protocol not in K_LINE_TYPES | CAN_TYPES:
        raise ValueError(f"protocol type {protocol} is outside 1..14")
    if raw is not None:
        return bytes(raw)
    if protocol in K_LINE_TYPES:
        if address is None or tx is not None or rx is not None:
            raise ValueError("a K-line ECU is named by address=, e.g. address=0x10")
        return bytes([address])
    if tx is None or rx is None or address is not None:
        raise ValueError("a CAN ECU is named by tx= and rx=, e.g. tx=0x7E0, rx=0x7E8")
    size = 4 if protocol in EXTENDED_ID_TYPES else 2
    limit = 0x1FFFFFFF if size == 4 else 0x7FF
    for name, value in (("tx", tx), ("rx", rx)):
        if not 0 <= value <= limit:
            raise ValueError(f"{name}=0x{value:X} does not fit the identifiers of protocol type {protocol}")
    record = tx.to_bytes(size, "little") + rx.to_bytes(size, "little")
    if protocol == 7:
        if mode not in (None, 0, 1):
            raise ValueError("mode is 0 or 1")
        record += bytes([ext or 0, mode or 0])
    elif protocol == 12:
        record += bytes([ext or 0])
    elif protocol == 8:
        record += bytes([1 if alternative_line else 0])
    elif ext is not None or mode is not None or alternative_line:
        raise ValueError(f"protocol type {protocol} takes no ext, mode or alternative_line")
    return record


def binding_record(protocol: int, init: Optional[str]) -> bytes:
    if init not in (None, "fast", "five-baud"):
        raise ValueError('init is "fast" or "five-baud"')
    if protocol in INIT_KIND_TYPES:
        return bytes([protocol, 1 if init == "five-baud" else 0])
    if init is not None:
        raise ValueError(f"protocol type {protocol} has no choice of initialisation")
    return bytes([protocol])


class Line:
    """The bound protocol on a selected line and the ECU that its addressing
    record names. A Line is valid until the session selects another line,
    reads the firmware version or closes."""

    def __init__(self, interface: Interface, number: int, protocol: int, record: bytes, generation: int):
        self.interface = interface
        self.number = number
        self.protocol = protocol
        self.addressing = record
        self._generation = generation
        self._prepared = False

    @property
    def is_can(self) -> bool:
        return self.protocol in CAN_TYPES

    def _check(self, function: str) -> None:
        if self._generation != self.interface._generation:
            raise StaleLine(function, detail=(
                f"this Line (line {self.number}, protocol type {self.protocol}) is no longer the library's "
                "current line: the session selected another line, read the firmware version or was closed since"))

    def _exchange(self, function: str, *args: object) -> int:
        self._check(function)
        value = self.interface._call(function, *args)
        self._prepared = True
        return value

    def _answer(self, function: str, buffer: object, count: int, raw: bool) -> bytes:
        answer = bytes(buffer[:count])  # type: ignore[index]
        if not raw and answer[:1] == b"\x7f" and self.protocol in SERVICE_ANSWER_TYPES:
            services, nrcs = (KWP_SERVICES, KWP_NRCS) if not self.is_can else ({}, {})
            sid = answer[1] if len(answer) > 1 else -1
            nrc = answer[2] if len(answer) > 2 else -1
            raise NegativeResponse(function, answer, services.get(sid) or SERVICES.get(sid, ""),
                                   nrcs.get(nrc) or NRCS.get(nrc, ""))
        return answer

    def request(self, data: BytesLike, timeout: float = 1.0, *, raw: bool = False,
                capacity: int = DEFAULT_CAPACITY) -> bytes:
        """Sends one request and returns the ECU's answer. A negative answer
        (7F sid nrc) raises NegativeResponse unless raw is true."""
        request, length = as_bytes(data)
        buffer = (ctypes.c_uint8 * capacity)()
        addressing, alen = as_bytes(self.addressing)
        n = self._exchange("_writeAndRead", addressing, alen, request, length, buffer, capacity, _ms(timeout))
        return self._answer("_writeAndRead", buffer, n, raw)

    def multi_frame(self, data: BytesLike, frames: int, timeout: float = 1.0, *, raw: bool = False,
                    capacity: int = DEFAULT_CAPACITY) -> bytes:
        """Sends one request and collects an answer of `frames` frames
        (protocol types 1 and 4)."""
        request, length = as_bytes(data)
        buffer = (ctypes.c_uint8 * capacity)()
        addressing, alen = as_bytes(self.addressing)
        n = self._exchange("_writeAndReadMultipleFrames", addressing, alen, request, length, frames, buffer,
                           capacity, _ms(timeout))
        return self._answer("_writeAndReadMultipleFrames", buffer, n, raw)

    def broadcast(self, data: BytesLike, timeout: float = 0.25) -> None:
        """Sends a frame that gets no answer (the library gives the interface
        at least 250 ms)."""
        payload, length = as_bytes(data)
        addressing, alen = as_bytes(self.addressing)
        self._exchange("_broadcast", addressing, alen, payload, length, _ms(timeout))

    def unlock(self, level: int, key: Callable[[bytes], BytesLike], timeout: float = 1.0) -> bytes:
        """Security access at `level` (1, 3, ...): requests the seed with
        27 2L-1, sends 27 2L with key(seed). An all-zero seed means the ECU
        is unlocked already and nothing more is sent. Returns the seed; a
        refused key raises NegativeResponse (invalidKey, exceedNumberOfAttempts)."""
        if not 1 <= level <= 0x41 or level % 2 == 0:
            raise ValueError("the security level is odd, from 1 to 0x41")
        answer = self.request(bytes([0x27, level]), timeout)
        if answer[:2] != bytes([0x67, level]):
            raise VerificationFailed("_writeAndRead", detail=f"the seed request answered {answer.hex(' ').upper()}")
        seed = answer[2:]
        if seed and not any(seed):
            return seed
        self.request(bytes([0x27, level + 1]) + bytes(key(seed)), timeout)
        return seed

    def init(self, *, capacity: int = DEFAULT_CAPACITY) -> bytes:
        """Initialises the K-line ECU (fast or five-baud, as bound) and
        returns its answer. CAN ECUs need none: their first request prepares
        the interface."""
        if self.is_can:
            raise ValueError("CAN ECUs take no initialisation; send a request (the first one prepares the interface)")
        buffer = (ctypes.c_uint8 * capacity)()
        request, length = as_bytes(self.addressing)
        n = self._exchange("_performInit", request, length, buffer, capacity)
        return bytes(buffer[:n])

    def flash(self, path: Union[str, os.PathLike], method: Optional[str] = None, *,
              descriptor: Optional[str] = None, dfi: int = 0,
              verify_routine: Optional[Union[int, BytesLike]] = None,
              callback: Optional[Callable[[int], None]] = None) -> "Flash":
        """Starts a flash download of the file at path in the background.

        method: "segment" (RequestDownload, TransferData, RequestTransferExit
        segment by segment, from an S-record file), "converted" (the
        converter's image in one command) or "block" (type 14); the default
        is the protocol type's first. dfi: the data format identifier of the
        segment method; descriptor: its raw descriptor text instead.
        verify_routine: a routine identifier (with option bytes, as bytes)
        that wait() starts after the download; it must answer positively.
        callback(percent) is called as the progress changes during wait().

        An S-record or Intel HEX file is read first: a corrupt one raises
        FlashFileError naming its line before anything is sent. wait()
        compares what a converted download reports (lowest address, byte
        count, CRC-32) with the file's and raises VerificationFailed when
        they differ.
        """
        methods = FLASH_METHODS.get(self.protocol, [])
        if method is None:
            method = "segment" if descriptor is not None else (methods[0] if methods else None)
        if method is None or method not in methods:
            raise ValueError(f"protocol type {self.protocol} flashes by {', '.join(methods) or 'no method'}, "
                             f"not {method}")
        if descriptor is not None and method != "segment":
            raise ValueError("a descriptor belongs to the segment method")
        if method == "segment" and descriptor is None:
            if not 0 <= dfi <= 0xFF:
                raise ValueError("dfi is one byte")
            descriptor = f"Target$FullUDS$DFI${dfi:02X}"
        if isinstance(verify_routine, int):
            if not 0 <= verify_routine <= 0xFFFF:
                raise ValueError("verify_routine is a 2-byte routine identifier")
            verify_routine = verify_routine.to_bytes(2, "big")
        routine = None if verify_routine is None else bytes(verify_routine)
        if routine is not None and len(routine) < 2:
            raise ValueError("verify_routine needs the 2-byte routine identifier")
        self._check("_performTransferData")
        path = os.path.abspath(os.fspath(path))
        image = read_flash_file(path)
        if self.is_can and not self._prepared:
            # The first exchange stores the identifiers and loads the protocol
            # into the interface; the download needs them. The ECU need not
            # answer TesterPresent 3E 00.
            try:
                self.request(b"\x3e\x00", raw=True)
            except _NoAnswer:
                self._prepared = True
        return Flash(self, path, descriptor, method, callback, image, routine)


_NoAnswer = ERROR_CLASSES[-5]


def _native_path(path: str) -> bytes:
    """The path as the library's narrow file functions read it: the ANSI
    code page on Windows, the file system encoding elsewhere."""
    return path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)


class Flash:
    """A flash download running in the background.

        flash = line.flash("image.s19")
        for percent in flash:      # progress as it changes, until the end
            print(percent)
        flash.wait()               # raises the failure, with its cause lines

    Attributes once ended: status (2 done, 0 failed), result (the result
    code, or the number of result bytes), result_bytes, progress, causes;
    after wait(), verified (what was checked, or None) and image (the file's
    segments, byte count and CRC-32; None for a format only the converter
    reads).
    """

    def __init__(self, line: Line, path: str, descriptor: Optional[str], method: str,
                 callback: Optional[Callable[[int], None]], image: Optional[FlashImage] = None,
                 verify_routine: Optional[bytes] = None):
        self.line = line
        self.path = path
        self.method = method
        self.descriptor = descriptor
        self.callback = callback
        self.status = OPERATION_RUNNING
        self.result: Optional[int] = None
        self.result_bytes = b""
        self.progress = 0
        self.causes: List[str] = []
        self.image = image
        self.verify_routine = verify_routine
        self.verified: Optional[str] = None
        self._verification: Optional[Error] = None
        self.started = time.monotonic()
        self.seconds: Optional[float] = None
        self._error: Optional[Error] = None
        self._lock = threading.Lock()
        self._ended = threading.Event()
        lib = line.interface._lib
        self._lib = lib
        self._generation = line._generation
        interface = line.interface
        interface._settle_flashes()
        self._span = lib.debug.begin(True)
        data, length = as_bytes(descriptor.encode("ascii") if descriptor else b"")
        with lib.line_guard:
            self._handle = lib.dll._performTransferData(data, length, _native_path(path))
        if not self._handle:
            causes = lib.debug.end(self._span, refused=False)
            raise error_for("_performTransferData", -9, causes, "no operation was started (no line selected)")
        with lib.flashes_lock:
            lib.running_flashes.append(self)

    @property
    def done(self) -> bool:
        return self._ended.is_set()

    def poll(self) -> bool:
        """Reads the status once; True when the download has ended."""
        with self._lock:
            if self._ended.is_set():
                return True
            status, progress = ctypes.c_int32(0), ctypes.c_int32(0)
            with self._lib.line_guard:
                value = self._lib.dll._getOperationStatus(self._handle, ctypes.byref(status), ctypes.byref(progress))
                if status.value != OPERATION_RUNNING and value > 0:
                    buffer = (ctypes.c_uint8 * value)()
                    collected = self._lib.dll._getOperationResult(self._handle, buffer, value)
                    if collected == 0:
                        self.result_bytes = bytes(buffer)
                    else:
                        value = collected
            lost = value in (-9, -14) and status.value == 0 and self._generation != self.line.interface._generation
            if status.value == OPERATION_RUNNING and value not in (-9, -14):
                self.progress = progress.value
                return False
            self.progress = progress.value if status.value != 0 or progress.value else self.progress
            self.status = status.value
            self.result = value
            self.seconds = time.monotonic() - self.started
            self.causes = self._lib.debug.end(self._span, refused=value == -2)
            if not (status.value == OPERATION_DONE and value >= 0):
                detail = f"the flash of {self.path} by the {self.method} method failed at {self.progress}%"
                if lost:
                    detail += " (the line was changed before its end was collected)"
                self._error = error_for("_performTransferData", value if value < 0 else -15, self.causes, detail)
            with self._lib.flashes_lock:
                self._lib.running_flashes.remove(self)
            self._ended.set()
            return True

    def __iter__(self) -> Iterator[int]:
        """The progress in percent each time it changes, until the end."""
        last = -1
        while True:
            ended = self.poll()
            if self.progress != last:
                last = self.progress
                yield last
            if ended:
                return
            time.sleep(0.02)

    def wait(self, timeout: Optional[float] = None, callback: Optional[Callable[[int], None]] = None) -> bytes:
        """Waits for the end; returns the result bytes, or raises the
        failure (TransferFailed, Busy, ...) with its cause lines. TimeoutError
        when timeout seconds pass first (the download goes on)."""
        callback = callback or self.callback
        deadline = None if timeout is None else time.monotonic() + timeout
        last = -1
        while True:
            ended = self.poll()
            if callback is not None and self.progress != last:
                last = self.progress
                callback(last)
            if ended:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"the flash of {self.path} is still running at {self.progress}%")
            time.sleep(0.02)
        if self._error is not None:
            raise self._error
        with self._lock:
            if self.verified is None and self._verification is None:
                self._verify()
        if self._verification is not None:
            raise self._verification
        return self.result_bytes

    def _verify(self) -> None:
        """What the CLI's flash checks after a download that ended done."""
        checks = []
        if self.method == "converted" and self.image is not None:
            if len(self.result_bytes) < 12:
                self._verification = VerificationFailed("_performTransferData", detail=(
                    f"the converted download gave {len(self.result_bytes)} result bytes, not the 12 of "
                    "address, byte count and CRC-32"))
                return
            tail = self.result_bytes[-12:]
            address, count, crc = (int.from_bytes(tail[i:i + 4], "big") for i in (0, 4, 8))
            if (address, count, crc) != (self.image.lowest, self.image.bytes, self.image.crc32):
                self._verification = VerificationFailed("_performTransferData", detail=(
                    f"the ECU reports {count} bytes from 0x{address:08X}, CRC-32 {crc:08X}; the file has "
                    f"{self.image.bytes} bytes from 0x{self.image.lowest:08X}, CRC-32 {self.image.crc32:08X}"))
                return
            checks.append(f"the ECU's address, byte count and CRC-32 {crc:08X} equal the file's")
        if self.verify_routine is not None:
            request = b"\x31\x01" + self.verify_routine
            answer = self.line.request(request, timeout=5.0)
            if answer[:4] != b"\x71\x01" + self.verify_routine[:2]:
                self._verification = VerificationFailed("_writeAndRead", detail=(
                    f"routine {self.verify_routine[:2].hex().upper()} answered {answer.hex(' ').upper() or 'nothing'}"))
                return
            checks.append(f"routine {self.verify_routine[:2].hex().upper()} answered {answer.hex(' ').upper()}")
        self.verified = "; ".join(checks) or "the library reported the download done"
