// Opening and closing the session with the interface.
//
// The first open of a process takes the device route: the communication
// library lists its drivers and the first device under "USB", else "BT_2",
// is prepared, opened, initialised, identified and selected. Once that has
// worked, every later open takes the plain route and only asks for a session.
#include <cstring>
#include <memory>
#include <new>

#include "core/cause.h"
#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "halven/halven_loader.h"

namespace dornak {

namespace {

int32_t readInt32(const uint8_t *bytes) {
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// A driver record matches when its name equals the wanted one exactly. The
// name is read only within its record, so a name without a terminating zero
// cannot lead the comparison past the record.
bool driverNameIs(const uint8_t *record, const char *name) {
    const char *field = reinterpret_cast<const char *>(record + halven::kDriverNameOffset);
    size_t length = strnlen(field, halven::kDriverNameSize);
    return length == std::strlen(name) && std::memcmp(field, name, length) == 0;
}

// Prepares, opens, initialises, identifies and selects one device; 0 once it
// is selected. A step that fails after the device's session was opened
// closes that session again, resetting the interface first when it had been
// initialised.
int32_t openDevice(HalvenLoader &hv, int32_t deviceId, halven::ErrorInfo &error) {
    error = halven::ErrorInfo{0, 3, 0.0f};
    if (hv._HvPrepareDevice(deviceId, &error) == 0)
        return unreachableOr("_HvPrepareDevice", error, result::kLibraryMissing);
    if (hv._HvOpenSessionMvci(deviceId, 0) == 0) return result::kSessionRefused;
    int32_t r = result::kInterfaceFailure;
    error = halven::ErrorInfo{0, 3, 0.0f};
    const bool initialised = hv._HvInitInterfaceMvci(deviceId, &error) != 0;
    if (!initialised) r = unreachableOr("_HvInitInterfaceMvci", error, r);
    if (initialised) {
        uint8_t identification[30] = {};
        error = halven::ErrorInfo{0, 3, 0.0f};
        if (hv._HvGetInterfaceInfoMvci == nullptr) {
            // nothing to ask: the open fails with -1
        } else if (hv._HvGetInterfaceInfoMvci(deviceId, halven::kInfoIdentification, identification,
                                              sizeof identification, &error) == 0) {
            r = unreachableOr("_HvGetInterfaceInfoMvci", error, r);
        } else {
            error = halven::ErrorInfo{0, 3, 0.0f};
            if (hv._HvSelectDevice(deviceId, 0, &error) != 0) return 0;
            r = unreachableOr("_HvSelectDevice", error, r);
        }
        halven::ErrorInfo resetError{0, 3, 0.0f};
        hv._HvResetInterfaceMvci(deviceId, &resetError);
    }
    hv._HvCloseSessionMvci(deviceId);
    return r;
}

int32_t openDeviceSession(HalvenLoader &hv) {
    LibraryState &s = state();
    if (hv._HvCreateLinkEx == nullptr || hv._HvListDrivers == nullptr || hv._HvPrepareDevice == nullptr ||
        hv._HvInitInterfaceMvci == nullptr || hv._HvOpenSessionMvci == nullptr || hv._HvSelectDevice == nullptr ||
        hv._HvResetInterfaceMvci == nullptr || hv._HvCloseSessionMvci == nullptr || hv._HvListSessions == nullptr) {
        return result::kLibraryMissing;
    }

    {
        auto sessions = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[halven::kSessionListCapacity]());
        if (!sessions) return result::kLibraryMissing;
        uint32_t count = 0;
        hv._HvListSessions(sessions.get(), halven::kSessionListCapacity, &count);
        if (count > halven::kSessionListRecords) count = halven::kSessionListRecords;
        for (uint32_t i = 0; i < count; ++i) {
            if (readInt32(sessions.get() + i * halven::kSessionRecordSize) != 0) {
                s.sessionOpen = 0;
                return result::kSessionRefused;
            }
        }
    }

    if (hv._HvCreateLinkEx() == 0) {
        causeLine("_HvCreateLinkEx failed: the communication library made no link to the interface");
        return result::kLibraryMissing;
    }

    halven::ErrorInfo error{0, 3, 0.0f};
    uint32_t count = 0;
    auto drivers = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[halven::kDriverListCapacity]());
    if (!drivers) return result::kLibraryMissing;
    hv._HvListDrivers(drivers.get(), halven::kDriverListCapacity, &count);
    int32_t r = count > 0 ? 0 : result::kUnreachable;
    if (count > halven::kDriverListRecords) count = halven::kDriverListRecords;

    for (const char *name : {"USB", "BT_2"}) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t *record = drivers.get() + i * halven::kDriverRecordSize;
            if (!driverNameIs(record, name)) continue;
            r = openDevice(hv, readInt32(record + halven::kDeviceIdOffset), error);
            if (r != 0) continue;
            s.sessionOpen = 1;
            s.interfaceReady = 1;
            s.reopenPending = 0;
            hv.devicePrepared = 1;
            return 0;
        }
    }
    // Drivers were listed but none of them is one we open: no session exists,
    // so the host must not be told that one was opened.
    if (r == 0) r = result::kUnreachable;
    return r;
}

int32_t openPlainSession(HalvenLoader &hv) {
    LibraryState &s = state();
    if (hv._HvListSessions == nullptr) return result::kLibraryMissing;
    if (interfaceBusy()) {
        s.sessionOpen = 0;
        return result::kSessionRefused;
    }
    if (hv._HvOpenSession == nullptr) return result::kLibraryMissing;
    halven::ErrorInfo error{};
    int32_t openFlag = 0;
    if (hv._HvOpenSession(&error, &openFlag) == 0) {
        s.sessionOpen = 0;
        if (error.errorCode == halven::kErrorUnreachable) {
            s.reopenPending = 1;
            return result::kUnreachable;
        }
        s.reopenPending = 0;
        return result::kSessionRefused;
    }
    s.sessionOpen = 1;
    s.reopenPending = 0;
    int32_t r = openFlag == 0 ? 1 : 0;
    if (int32_t probe = probeInterface(); probe != 0) {
        _closeSession();
        s.sessionOpen = 0;
        s.reopenPending = 0;
        return probe;
    }
    return r;
}

}  // namespace

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _openSession(void) {
    if (state().sessionOpen == 1) {
        causeLine("refused (-2): a session is already open");
        return result::kBusy;
    }
    ApiGuard guard;
    if (!guard.acquire()) return result::kBusy;
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr) return result::kLibraryMissing;
    if (loader->devicePrepared == 0) return openDeviceSession(*loader);
    return openPlainSession(*loader);
}

extern "C" DORNAK_API int32_t DORNAK_CALL _closeSession(void) {
    ApiGuard guard;
    if (!guard.acquire()) return result::kBusy;
    LibraryState &s = state();
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || (s.sessionOpen == 0 && s.reopenPending == 0)) {
        causeLine("refused (-2): no session is open");
        return result::kBusy;
    }
    if (loader->_HvCloseSession == nullptr) return result::kLibraryMissing;
    halven::ErrorInfo error{};
    bool closed = loader->_HvCloseSession(&error) != 0;
    s.sessionOpen = 0;
    if (closed) return 0;
    if (error.errorCode == halven::kErrorUnreachable) {
        s.reopenPending = 0;
        return result::kUnreachable;
    }
    causeLine("refused (-2): the interface did not close the session (interface error %u)",
              static_cast<unsigned>(error.errorCode));
    return result::kBusy;
}
