// The subtypes of the records of a CAN protocol file that the library
// patches and the interface reads, named once: identifier records (P, Q),
// timing records (T), option records (f) and the application record (A).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dornak::can_records {

// Bytes of a record, its tag included: A and D 2, C 6, R V T f 4, P and Q 4
// or, once extended identifiers are on, 6; 0 for a tag that is no record.
constexpr std::size_t recordLength(uint8_t tag, bool extendedIds) {
    switch (tag) {
    case 'A':
    case 'D':
        return 2;
    case 'C':
        return 6;
    case 'R':
    case 'V':
    case 'T':
    case 'f':
        return 4;
    case 'P':
    case 'Q':
        return extendedIds ? 6 : 4;
    default:
        return 0;
    }
}

// Identifier records.
constexpr uint8_t kIdResponse = 1;    // identifier 1: the ECU's answers
constexpr uint8_t kIdRequest = 2;     // identifier 2: the tester's requests
constexpr uint8_t kIdFunctional = 3;  // functional requests

// Timing records, in ms.
constexpr uint8_t kTimingP2Star = 2;  // longest gap between response-pending answers
constexpr uint8_t kTimingIsoTpTimeout = 4;
constexpr uint8_t kTimingP2Max = 5;
constexpr uint8_t kTimingP3Min = 11;

// Option records.
constexpr uint8_t kOptionExtendedIds = 0;       // not 0: 29-bit identifiers from here on
constexpr uint8_t kOptionAddressing = 1;        // kExtendedAddressing or normal
constexpr uint8_t kOptionPadding = 2;           // 1: frames padded
constexpr uint8_t kOptionBitrate = 3;           // kBitrate500k, kBitrate250k, or the C record's
constexpr uint8_t kOptionAddressExtension = 4;  // not 0: the address extension byte
constexpr uint8_t kOptionFunctional = 5;        // 1: broadcasts on the functional identifier
constexpr uint8_t kOptionTargetAddress = 6;     // target address of extended addressing

constexpr uint8_t kExtendedAddressing = 3;
constexpr uint8_t kBitrate500k = 1;
constexpr uint8_t kBitrate250k = 2;

// Application record.
constexpr uint8_t kApplicationUds = 1;
constexpr uint8_t kApplicationBlockFlash = 2;

}  // namespace dornak::can_records
