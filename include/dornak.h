/*
 * dornak.h - the public interface of the Dornak vehicle communication library.
 *
 * Dornak gives a diagnostic or ECU-flashing host simple access to a vehicle
 * communication interface on K-line and CAN. All fifteen functions use the C
 * calling convention (__cdecl on Win32) and return signed 32-bit values:
 * negative values are the result codes below, success values are given with
 * each function.
 *
 * Host sequence: _openSession, _changeComLine, _bindProtocol, optionally
 * _changeComParam, _performInit (needed on a K-line), then the exchanges or a
 * flash download with _performTransferData polled by _getOperationStatus,
 * and finally _closeSession.
 *
 * Addressing records (the first argument of the three exchanges): on a K-line
 * the ECU address (1 byte); on CAN the request and the response identifier,
 * each low byte first (4 bytes; 8 under protocol types 9 and 10), then
 * type-specific bytes. A record shorter than that, or request data that is
 * NULL with a positive length or has a negative length, gives DORNAK_BAD_REQUEST
 * (-8) before anything is sent.
 *
 * Threads: every function may be called from any thread. The locking
 * functions never wait for each other: a call that finds another call in
 * progress returns DORNAK_BUSY (-2) at once. _getVersion and the three
 * operation functions take no lock.
 *
 * Protocol files (what the interface is given, visible on the wire): the
 * configuration and protocol file of the bound type go out when an exchange
 * or _performInit needs them. Under K-line types 1, 2, 4 and 5 each frame
 * goes to the ECU address in its record: an exchange with another address
 * than the last one downloads the protocol file again, carrying that address
 * where the file holds one. Under type 6 frames go to the initialised ECU,
 * whose address the file already carries: an exchange downloads nothing new.
 * Under CAN types the file carries the record's identifiers and goes out
 * again when they change. A worker thread runs only while background
 * operations wait: an idle line has none.
 */
#ifndef DORNAK_H
#define DORNAK_H

#include <stdint.h>

#if defined(_WIN32)
#define DORNAK_CALL __cdecl
#if defined(DORNAK_BUILDING)
#define DORNAK_API __declspec(dllexport)
#else
#define DORNAK_API __declspec(dllimport)
#endif
#else
#define DORNAK_CALL
#if defined(DORNAK_BUILDING)
#define DORNAK_API __attribute__((visibility("default")))
#else
#define DORNAK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: one list, from which this enum, the library's internal
 * names and the CLI's texts are made. Columns: the name after DORNAK_, the
 * library's internal name, the value, the meaning. -4 comes from interface
 * error 30, whichever call met it: also on the device route of the first
 * _openSession, in the probe after a session is opened or re-opened, and in
 * the re-initialisation that the link check asks for before an exchange,
 * _performInit or _getAnalogicData. Each failure writes one debug line that
 * names its cause (OutputDebugString on Win32; on Linux the file or stderr
 * that DORNAK_DEBUG_OUTPUT names). */
#define DORNAK_RESULT_CODES(X)                                                                              \
    X(INTERFACE_FAILURE, InterfaceFailure, -1, "the interface reported a failure, or a malformed answer")   \
    X(BUSY, Busy, -2, "refused: another call runs, no session, or not possible now")                        \
    X(LIBRARY_MISSING, LibraryMissing, -3, "communication library, entry point or needed object missing")   \
    X(UNREACHABLE, Unreachable, -4, "the interface cannot be reached")                                      \
    X(NO_ANSWER, NoAnswer, -5, "no usable answer from the ECU")                                             \
    X(UNKNOWN_LINE, UnknownLine, -6, "unknown line number")                                                 \
    X(BINDING_REFUSED, BindingRefused, -7, "binding record refused")                                        \
    X(BAD_REQUEST, BadRequest, -8, "request or addressing record missing or invalid")                       \
    X(NOT_SET_UP, NotSetUp, -9, "no line selected or no protocol bound")                                    \
    X(BUFFER_TOO_SMALL, BufferTooSmall, -10, "host buffer too small, or reply too short")                   \
    X(UNKNOWN_MEASUREMENT, UnknownMeasurement, -11, "unknown measurement kind")                             \
    X(SESSION_REFUSED, SessionRefused, -12, "interface busy with another client, or session refused")       \
    X(PARAMETER_REFUSED, ParameterRefused, -13, "line parameter refused")                                   \
    X(UNKNOWN_OPERATION, UnknownOperation, -14, "unknown operation handle, or transfer descriptor refused") \
    X(TRANSFER_FAILED, TransferFailed, -15, "a command of a flash transfer failed")

#define DORNAK_RESULT_ENUM_ENTRY(name, internal, value, text) DORNAK_##name = value,
enum { DORNAK_RESULT_CODES(DORNAK_RESULT_ENUM_ENTRY) };
#undef DORNAK_RESULT_ENUM_ENTRY

/* Status values written by _getOperationStatus. */
enum { DORNAK_OPERATION_FAILED = 0, DORNAK_OPERATION_RUNNING = 1, DORNAK_OPERATION_DONE = 2 };

/* Opaque handle of a background operation; NULL means none. No two
 * operations get the same handle while the library is loaded, so the handle
 * of an operation that has been collected stays unknown (-14) for good. */
typedef void *DORNAK_OPERATION;

/* Opens a session with the interface. The first successful open of a process
 * prepares the device ("USB" driver first, then "BT_2"). Returns 0, or 1 when
 * a later open succeeded with the interface reporting a fresh session;
 * -1, -2 (already open or busy), -3, -4 or -12. */
DORNAK_API int32_t DORNAK_CALL _openSession(void);

/* Closes the session. Returns 0; -2 when no session is open or the call is
 * busy; -3; -4 when the interface cannot be reached. */
DORNAK_API int32_t DORNAK_CALL _closeSession(void);

/* Returns the library's version number (322 for product version 322.0.0.0),
 * or 0 when it cannot be read. Needs no session and takes no lock. */
DORNAK_API int32_t DORNAK_CALL _getVersion(void);

/* Copies the first 6 bytes of the interface's firmware version into buffer.
 * Clears the line selection and protocol binding, even when refused.
 * Returns 6; -10 when capacity is below 6 or buffer is NULL; -1, -2, -3, -4,
 * -12. */
DORNAK_API int32_t DORNAK_CALL _getFirmwareVersion(uint8_t *buffer, int32_t capacity);

/* Has the interface measure an analogue value. kind is 3, 4 or 6 (supply
 * voltage measurements). The communication library writes the value to
 * destination; the simulated interface writes an IEEE-754 32-bit float in
 * volts (4 bytes). Returns 0; -8 for a NULL destination (checked first:
 * nothing is called); -11 for another kind; -1, -2, -3, -4, -5, -12. */
DORNAK_API int32_t DORNAK_CALL _getAnalogicData(int32_t kind, void *destination);

/* Selects the physical line by number (CAN lines 17, 18, 47, 48, 57, 58;
 * K-lines 2, 6, 7, 9-14, 31, 33, 37-39, 41-43). Always discards the current
 * line context and its operations. Returns 0; 1 when this call re-opened the
 * session with a fresh interface session (select the line again); -6 for an
 * unknown number; -1, -2, -3, -4, -12. */
DORNAK_API int32_t DORNAK_CALL _changeComLine(int32_t line);

/* Sets line parameter number (1-5) of the bound protocol from length value
 * bytes. Returns 0; -13 when refused; -9 when no protocol is bound; -1, -2,
 * -3, -4, -12. */
DORNAK_API int32_t DORNAK_CALL _changeComParam(int32_t number, const uint8_t *value, int32_t length);

/* Binds a protocol type (byte 0 of record, 1-14) with its initialisation kind
 * and timing values. Values the new type does not set keep those of the
 * last accepted binding. Returns 0; -7 when the record is refused (no
 * protocol is bound then, and nothing of the refused record is kept); -9
 * when no line is selected; -1, -2, -3, -4, -12. */
DORNAK_API int32_t DORNAK_CALL _bindProtocol(const uint8_t *record, int32_t length);

/* Initialises the ECU whose address is the first request byte, downloading
 * configuration and protocol file first. Under CAN protocol types (type 14
 * too) no initialisation is sent: any request of at least one byte prepares
 * the interface and gives -2; a request that holds the type's identifier
 * bytes (4, or 8 under types 9 and 10, as an addressing record) sets the
 * identifiers first, so that the protocol file carries them and an exchange
 * with the same record downloads nothing more; a shorter one keeps the
 * line's identifiers. Returns the number of answer bytes copied into response
 * (which may be NULL); -2 under CAN protocol types after preparing; -4 when
 * the interface cannot be reached; -5 for the negative answer 7F xx 88, or
 * under protocol type 5 when only other ECUs answered; -8 for a NULL request
 * or length below 1; -9, -10 and the other codes. */
DORNAK_API int32_t DORNAK_CALL _performInit(const uint8_t *request, int32_t requestLength, uint8_t *response,
                                            int32_t capacity);

/* Sends one request to the ECU named by the addressing record and copies the
 * data of its answer into response (which may be NULL: the data bytes are then
 * only counted). Returns the number of data bytes; -4 when the interface
 * cannot be reached; -5 when the ECU did not answer usably (under protocol
 * type 5: when only other ECUs answered); -8 for a missing or short record or
 * missing request data; -10 when the data do not fit response (under type 5:
 * a block of the ECU did not fit and no later one was copied); -1 when the
 * interface reported a failure of the command (-5 under CAN protocol types,
 * where the ECU counts as silent), when the interface held answer bytes but
 * could not hand them over, or when the answer was malformed; -9 and the
 * other codes. */
DORNAK_API int32_t DORNAK_CALL _writeAndRead(const uint8_t *addressing, int32_t addressingLength,
                                             const uint8_t *request, int32_t requestLength, uint8_t *response,
                                             int32_t capacity, int32_t timeoutMs);

/* Broadcasts a frame to the ECU named by the addressing record (on a K-line
 * it then counts as the current ECU address, as after _writeAndRead); the
 * interface gets at least 250 ms. Returns 1 when the interface accepted it;
 * -4 when the interface cannot be reached; -8 as for _writeAndRead; or
 * another result code. */
DORNAK_API int32_t DORNAK_CALL _broadcast(const uint8_t *addressing, int32_t addressingLength, const uint8_t *data,
                                          int32_t dataLength, int32_t timeoutMs);

/* Sends one request under protocol type 1 or 4 and collects an answer of
 * frameCount frames. Returns the number of data bytes copied, or a result
 * code as for _writeAndRead (-2 under other protocol types). */
DORNAK_API int32_t DORNAK_CALL _writeAndReadMultipleFrames(const uint8_t *addressing, int32_t addressingLength,
                                                           const uint8_t *request, int32_t requestLength,
                                                           int32_t frameCount, uint8_t *response, int32_t capacity,
                                                           int32_t timeoutMs);

/* Starts a flash download in the background and returns its handle, or NULL
 * when no line is selected. With no data, text names a flash file that is
 * converted and downloaded whole; with data (a descriptor such as
 * "Target$FullUDS$DFI$00"), text names an S-record file downloaded segment
 * by segment. Under protocol type 14 a block transfer runs instead.
 *
 * The command that carries the converted file, or a segment's transfer data,
 * has a time-out that grows with its bytes: 30 000 ms + ceil(bytes * 10 000
 * / 9600) ms, which allows for the slowest line the library drives, a K-line
 * at 9600 baud (10 bits a byte); e.g. 1 MiB: 1 122 267 ms, 16 MiB:
 * 17 506 267 ms. The block transfer refuses with -15, before it erases
 * anything, an image with data at or above 16 MiB (its address command
 * carries 24 bits) or a block without a 1024-byte frame. A data or text copy
 * that cannot be allocated ends the operation with -3 under every protocol
 * type, before anything is sent.
 *
 * Block transfer, as the ECU sees it: the base address (255/5), then for
 * each block a space check (36) and, when its status asks for it, an erase
 * (26) of each run of 1 KiB units that the block's data touches and no
 * earlier block touched (units the image does not touch are never erased),
 * the write request (41), the base address again (255/5), each 1024-byte
 * frame (255/3) followed by the request for the next (45), the internal
 * check of the block's units (48), the request to check the written data
 * (16) and each 256-byte frame. A refusal of the first address command is
 * not fatal (a debug line; the address goes again after the write request);
 * a refusal of the second one is. The ECU's status byte that ends the
 * internal check and the one that ends the last 256-byte frame of the block
 * must be 00: any other value fails the transfer with -15 and a debug line
 * naming the command, the byte and the units ("ECU reported status 02 after
 * its internal check of units 0-3"). An answer to 36, 26, 41, 45, 48 or 16
 * fails it only when it is the negative answer 7F and the command byte. */
DORNAK_API DORNAK_OPERATION DORNAK_CALL _performTransferData(const uint8_t *data, int32_t length, const char *text);

/* Reports an operation's status (1 running, 2 done, 0 failed) and progress in
 * percent. Returns the operation's result code (a failed transfer gives -15
 * for a refused command, -4 when a command of the download found the
 * interface unreachable), or, once it has ended with
 * code 0, the number of result bytes waiting. An ended operation with nothing
 * to collect is removed. Returns -9 without a line or for a NULL handle, -14
 * for an unknown handle. */
DORNAK_API int32_t DORNAK_CALL _getOperationStatus(DORNAK_OPERATION operation, int32_t *status, int32_t *progress);

/* Copies an ended operation's result bytes into buffer and removes the
 * operation. Returns 0; -3 when capacity is too small (the result is lost);
 * -2 while the operation is still queued or running (it is kept); -9, -14. */
DORNAK_API int32_t DORNAK_CALL _getOperationResult(DORNAK_OPERATION operation, uint8_t *buffer, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* DORNAK_H */
