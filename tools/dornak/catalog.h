// What the library offers a host, as tables: the line numbers, the fourteen
// protocol types with their traits and data files, the flash methods, and
// the two host records that name them (binding and addressing record), built
// from readable options. `dornak lines` and `dornak protocols` print these
// tables; every check of the host's options reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.h"

namespace dornak::cli {

// Bad input found before anything is sent: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- lines

struct LineInfo {
    int number;
    bool can;
    std::string interfaceName;  // CAN line name ("C01") or K-line code ("K10")
    std::string note;
};
const std::vector<LineInfo> &lineTable();
const LineInfo *findLine(int number);
inline bool isKnownLine(int number) { return findLine(number) != nullptr; }
bool isCanLine(int number);
// "CAN: 17, 18, 47, 48, 57, 58; K-line: 2, 6, 7, 9-14, 31, 33, 37-39, 41-43"
std::string lineListText();

// ---------------------------------------------------------------- protocol types

// Families of the diagnostic services spoken under a protocol type.
enum class ServiceFamily { Kwp2000, Uds, BlockFlash };

// An optional timing or rate field of a binding record: a signed 16-bit
// little-endian number. Fields are applied in order and a record ends after
// a whole field, so a later field needs the earlier ones (filled with the
// type's defaults).
struct BindingField {
    std::string name;  // w5min, p3min, p2max, p4min, baud
    std::string meaning;
};

enum class FlashMethod { Converted, Segment, Block };
std::string flashMethodName(FlashMethod method);
std::optional<FlashMethod> parseFlashMethod(const std::string &name);

struct ProtocolInfo {
    int type;
    bool can;
    std::string code;     // protocol code in the interface configuration
    std::string family;   // e.g. "KWP2000 on K-line"
    std::string framing;  // how requests and answers are framed
    ServiceFamily services;
    bool takesInitKind;  // binding byte 1: 0 fast, 1 five-baud
    bool extendedIds;    // 29-bit identifiers, four bytes each in the addressing record
    std::vector<BindingField> fields;
    std::string addressing;           // what the addressing record holds
    std::vector<std::string> files;   // protocol files (fast, five-baud where two)
    std::vector<int> lineParameters;  // accepted line parameter numbers
    std::vector<FlashMethod> flashMethods;
    bool multiFrame = false;  // _writeAndReadMultipleFrames allowed
};
const std::vector<ProtocolInfo> &protocolTable();
// The protocol types that pass the test, for messages: "3, 7-13", "1 and 4".
std::string protocolTypesWhere(const std::function<bool(const ProtocolInfo &)> &test);
const ProtocolInfo *findProtocol(int type);
inline bool isValidProtocol(int type) { return findProtocol(type) != nullptr; }
bool isKLineProtocol(int type);
// The flash method used when none is asked for; nothing when the type has none.
std::optional<FlashMethod> defaultFlashMethod(int type);
// The interface configuration file and every protocol file, as the library
// looks for them beside itself.
std::vector<std::string> dataFileNames();

// ---------------------------------------------------------------- binding record

struct BindingOptions {
    bool fiveBaud = false;
    std::map<std::string, int64_t> fields;  // by BindingField name
};
// The binding record of the type with the options: byte 0 the type, byte 1
// the initialisation kind where the type takes one, then the fields up to the
// last one given, earlier ones filled with the type's defaults. Throws
// UsageError for a field the type does not have or a value out of range.
Bytes bindingRecord(int type, const BindingOptions &options);
// Parses "name=value" into options ("init=fast|five-baud" included).
void addBindingOption(BindingOptions &options, const std::string &text);

// ---------------------------------------------------------------- addressing record

// The ECU named either by the raw record or by identifiers.
struct AddressOptions {
    std::optional<Bytes> raw;
    std::optional<uint32_t> tx, rx;    // request and response identifier
    std::optional<uint8_t> extension;  // type 7: address extension; type 12: extended address
    std::optional<uint8_t> mode;       // type 7: exchange mode 0 or 1
    bool alternativeLine = false;      // type 8: the alternative line setting
    bool given() const { return raw || tx || rx || extension || mode || alternativeLine; }
};
// Builds the addressing record for the protocol type: identifiers low byte
// first (2 bytes each, 4 under the 29-bit types), then the type's extra bytes.
// Throws UsageError when the options do not fit the type.
Bytes addressingRecord(int type, const AddressOptions &address);
// "tx=7E0", "rx=7E8", "ext=40", "mode=1", "alt" into the options.
void addAddressOption(AddressOptions &address, const std::string &text);
// The addressing record read back for messages: "request 0x7E0, response 0x7E8".
std::string describeAddressing(int type, const Bytes &record);

// Throws UsageError when the line cannot carry the protocol type or the line
// parameter does not exist under it.
void checkLineCarriesProtocol(int line, int type);
void checkLineParameter(int type, int number);
// How a protocol type differs from the ones that look alike, or "".
std::string protocolNote(int type);
// What line parameter N does, for dornak protocols.
std::string lineParameterText(int number);
// The usage text of a malformed N=HEX.
std::string lineParameterUsage();
// The value of line parameter 1 for a CAN bit rate in bit/s: the protocol
// files offer 500000 and 250000.
std::optional<uint8_t> bitrateParameter(int64_t bitsPerSecond);

}  // namespace dornak::cli
