#include "catalog.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "line_table.h"
#include "protocol_types.h"

namespace dornak::cli {

// ---------------------------------------------------------------- lines

namespace {

// "48 and 57": the other numbers of the same line, in order.
std::string otherNumbers(const std::vector<LineInfo> &lines, const LineInfo &line) {
    std::string text;
    // Lines are the same when both the kind and the interface name agree. The order of the result
    // is that of the list, so the list must be sorted before this is called.
    for (const LineInfo &other : lines)
        if (other.number != line.number && other.can == line.can && other.interfaceName == line.interfaceName)
            text += (text.empty() ? "" : " and ") + std::to_string(other.number);
    return text;
}

// "9-14" for a run of three or more numbers, "6, 7" for shorter ones.
std::string numberList(const std::vector<int> &numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        // Finds the end of the run that starts at i. The numbers must be ascending, as only a step
        // of exactly 1 continues a run.
        std::size_t end = i;
        while (end + 1 < numbers.size() && numbers[end + 1] == numbers[end] + 1) ++end;
        if (!text.empty()) text += ", ";
        // A difference of 2 means three numbers. For 6, 7, 9, 10, 11 the first run is too short,
        // so 6 and then 7 are written alone, and the result is "6, 7, 9-11".
        if (end - i >= 2) {
            text += std::to_string(numbers[i]) + "-" + std::to_string(numbers[end]);
            i = end + 1;
        } else {
            text += std::to_string(numbers[i]);
            ++i;
        }
    }
    return text;
}

}  // namespace

// The library's line table, by line number, with the interface's name of
// each line ("C01", or "K" and the two-digit line code).
const std::vector<LineInfo> &lineTable() {
    // The function-local static runs the builder once, at the first call. The vector does not
    // change afterwards, so pointers and references into it hold.
    static const std::vector<LineInfo> table = [] {
        std::vector<LineInfo> lines;
        // Exactly three characters are taken, so the name in the library's table needs no
        // terminating zero.
        for (const CanLine &can : kCanLines) lines.push_back({can.lineNumber, true, std::string(can.name, 3), ""});
        for (const KLine &k : kKLines) {
            char name[8];
            // A line code of 7 becomes "K07". Lines with the same code get the same name, which is
            // how otherNumbers recognises them.
            std::snprintf(name, sizeof name, "K%02d", static_cast<int>(k.lineCode));
            lines.push_back({k.lineNumber, false, name, ""});
        }
        // Sorting comes before the notes, because the notes list the other numbers in table order.
        std::sort(lines.begin(), lines.end(), [](const LineInfo &a, const LineInfo &b) { return a.number < b.number; });
        // Runs only once the table is complete: a line added later would be missing from the notes
        // of its partners.
        for (LineInfo &line : lines) {
            std::string others = otherNumbers(lines, line);
            if (!others.empty()) line.note = (line.can ? "same line as " : "same line code as ") + others;
        }
        return lines;
    }();
    return table;
}

// Gives a null pointer for an unknown number, which callers have to test before use.
const LineInfo *findLine(int number) {
    for (const LineInfo &line : lineTable())
        if (line.number == number) return &line;
    return nullptr;
}

// False covers unknown numbers too, so it does not by itself mean a K-line.
bool isCanLine(int number) {
    const LineInfo *line = findLine(number);
    return line != nullptr && line->can;
}

std::string lineListText() {
    std::vector<int> can, kline;
    // Each number goes to the list of its kind. The table is sorted, so both lists are ascending,
    // as numberList needs.
    for (const LineInfo &line : lineTable()) (line.can ? can : kline).push_back(line.number);
    return "CAN: " + numberList(can) + "; K-line: " + numberList(kline);
}

// ---------------------------------------------------------------- protocol types

std::string flashMethodName(FlashMethod method) {
    switch (method) {
    case FlashMethod::Converted:
        return "converted";
    case FlashMethod::Segment:
        return "segment";
    case FlashMethod::Block:
        return "block";
    }
    // Reached only by a value outside the enumeration, since the cases above name the methods and
    // return.
    return "";
}

std::optional<FlashMethod> parseFlashMethod(const std::string &name) {
    // Compares with the output of flashMethodName, so the spelling is kept in one place and must
    // match exactly, capitals included. A new method has to be added to this list as well.
    for (FlashMethod m : {FlashMethod::Converted, FlashMethod::Segment, FlashMethod::Block})
        if (flashMethodName(m) == name) return m;
    return std::nullopt;
}

namespace {

// The first text of each entry is the option name a user types before the "=", and bindingRecord
// matches on it.
const BindingField kW5{"w5min", "W5 minimum idle before the initialisation, ms"};
const BindingField kP3{"p3min", "P3 minimum gap before a request, ms"};
const BindingField kP2{"p2max", "P2 maximum wait for an answer, ms"};
const BindingField kP4{"p4min", "P4 minimum gap between tester bytes, ms"};
const BindingField kBaud{"baud", "baud rate, 10400 or 9600"};

const std::string kKLineAddress = "the ECU address (1 byte)";
const std::string kCanAddress = "request and response identifier, 2 bytes each, low byte first";

const BindingField &bindingField(TimingField field) {
    // The baud rate leaves the switch and takes the final return. timingDefault has the same
    // shape, and a new timing field needs a case in both.
    switch (field) {
    case TimingField::W5Min:
        return kW5;
    case TimingField::P3Min:
        return kP3;
    case TimingField::P2Max:
        return kP2;
    case TimingField::P4Min:
        return kP4;
    case TimingField::BaudRate:
        break;
    }
    return kBaud;
}

int16_t timingDefault(const TimingDefaults &defaults, TimingField field) {
    switch (field) {
    case TimingField::W5Min:
        return defaults.w5Min;
    case TimingField::P3Min:
        return defaults.p3Min;
    case TimingField::P2Max:
        return defaults.p2Max;
    case TimingField::P4Min:
        return defaults.p4Min;
    case TimingField::BaudRate:
        break;
    }
    return defaults.baudRate;
}

// The default the library sets before it applies the optional fields, by
// type and initialisation kind; 0 for a field that has none.
int64_t bindingDefault(int type, bool fiveBaud, const std::string &field) {
    const ProtocolTraits &traits = protocolTraits(type);
    const BindingLayout &layout = traits.binding;
    for (std::size_t i = 0; i < layout.count; ++i) {
        // The search goes by option name, so it works only while the names of the fields are
        // distinct.
        if (bindingField(layout.fields[i]).name != field) continue;
        int16_t value = timingDefault(fiveBaud ? traits.fiveBaudDefaults : traits.fastDefaults, layout.fields[i]);
        // kKeep is a marker and not a value to send. A record that has to fill this position gets
        // 0 instead.
        return value == kKeep ? 0 : value;
    }
    return 0;
}

// What the library's protocol-type table does not say: how a host sees the
// type.
struct Description {
    int type;
    std::string family;
    std::string framing;
    ServiceFamily services;
    std::string addressing;
    // The order matters: the first method is the one defaultFlashMethod picks, and an empty list
    // means that the type offers none.
    std::vector<FlashMethod> flashMethods;
};

// The description with the type's traits from the library's table.
ProtocolInfo protocolInfo(const Description &d) {
    const ProtocolTraits &traits = protocolTraits(d.type);
    ProtocolInfo p{d.type,
                   traits.family == Family::Can,
                   std::string(traits.code, 2),
                   d.family,
                   d.framing,
                   d.services,
                   traits.takesInitKind,
                   traits.identifierBytes == 8,
                   {},
                   d.addressing,
                   {},
                   {},
                   d.flashMethods};
    for (std::size_t i = 0; i < traits.binding.count; ++i) p.fields.push_back(bindingField(traits.binding.fields[i]));
    for (const ProtocolFile &file : {traits.fastFile, traits.fiveBaudFile})
        if (file.name != nullptr && std::find(p.files.begin(), p.files.end(), file.name) == p.files.end())
            p.files.emplace_back(file.name);
    if (traits.takesParameters123) p.lineParameters = {1, 2, 3, 4};
    if (traits.takesParameter5) p.lineParameters.push_back(5);
    p.multiFrame = traits.multiFrame;
    return p;
}

}  // namespace

const std::vector<ProtocolInfo> &protocolTable() {
    using F = FlashMethod;
    // One row for each type, in the order of the finished table. The type number links a row to
    // its traits, so a new type needs an entry on both sides, and the "1..14" in the error texts
    // has to follow.
    static const std::vector<Description> descriptions = {
        {1,
         "KWP2000 on K-line",
         "header: ECU address, tester address F1; then the message",
         ServiceFamily::Kwp2000,
         kKLineAddress,
         {F::Converted}},
        {2,
         "K-line, raw bytes",
         "the ECU's ISO 14230 frames as they come, with checksum",
         ServiceFamily::Kwp2000,
         kKLineAddress,
         {}},
        {3, "UDS on CAN, 11-bit identifiers", "ISO-TP", ServiceFamily::Uds, kCanAddress, {F::Segment, F::Converted}},
        {4,
         "KWP2000 on K-line",
         "header: ECU address, tester address F1; then the message",
         ServiceFamily::Kwp2000,
         kKLineAddress,
         {}},
        {5,
         "K-line, several ECUs answering one request",
         "the message alone; answers as a table of blocks, one per ECU",
         ServiceFamily::Kwp2000,
         kKLineAddress + " (0x33 wakes every functional ECU)",
         {}},
        {6,
         "KWP2000 on K-line, exchange mode by line parameter 5",
         "header: ECU address, tester address F1; then the message",
         ServiceFamily::Kwp2000,
         kKLineAddress,
         {}},
        {7,
         "UDS on CAN, 11-bit identifiers, address extension",
         "ISO-TP",
         ServiceFamily::Uds,
         kCanAddress + "; byte 4 the address extension, byte 5 the exchange mode (0 or 1)",
         {F::Segment}},
        {8,
         "UDS on CAN, 11-bit identifiers, alternative line setting",
         "ISO-TP",
         ServiceFamily::Uds,
         kCanAddress + "; byte 4 not 0 asks for the alternative line setting",
         {F::Segment}},
        {9,
         "UDS on CAN, 29-bit identifiers",
         "ISO-TP",
         ServiceFamily::Uds,
         "request and response identifier, 4 bytes each, low byte first",
         {F::Segment}},
        {10,
         "UDS on CAN, 29-bit identifiers",
         "ISO-TP",
         ServiceFamily::Uds,
         "request and response identifier, 4 bytes each, low byte first",
         {F::Segment}},
        {11, "UDS on CAN, 11-bit identifiers", "ISO-TP", ServiceFamily::Uds, kCanAddress, {F::Segment, F::Converted}},
        {12,
         "UDS on CAN, 11-bit identifiers, extended addressing",
         "ISO-TP",
         ServiceFamily::Uds,
         kCanAddress + "; byte 4 the extended address (target address)",
         {F::Segment, F::Converted}},
        {13, "UDS on CAN, 11-bit identifiers", "ISO-TP", ServiceFamily::Uds, kCanAddress, {F::Segment}},
        {14,
         "block flash on CAN (erase, write and check by 1 KiB units)",
         "ISO-TP; block-flash commands",
         ServiceFamily::BlockFlash,
         kCanAddress + " (the protocol file is sent unchanged: 0x750 / 0x758)",
         {F::Block}},
    };
    // Built after the descriptions, which it reads, and kept for the rest of the program like the
    // line table.
    static const std::vector<ProtocolInfo> table = [] {
        std::vector<ProtocolInfo> built;
        for (const Description &d : descriptions) built.push_back(protocolInfo(d));
        return built;
    }();
    return table;
}

// An unknown type gives a null pointer; the record builders turn that into an error, while
// describeAddressing falls back to plain hex.
const ProtocolInfo *findProtocol(int type) {
    for (const ProtocolInfo &p : protocolTable())
        if (p.type == type) return &p;
    return nullptr;
}

// An unknown type gives false, just as a CAN type does.
bool isKLineProtocol(int type) {
    const ProtocolInfo *p = findProtocol(type);
    return p != nullptr && !p->can;
}

std::optional<FlashMethod> defaultFlashMethod(int type) {
    const ProtocolInfo *p = findProtocol(type);
    // An unknown type and a type without flash methods both give an empty result. Type 3 gives
    // Segment, the first of its two methods, and type 2 gives nothing.
    if (p == nullptr || p->flashMethods.empty()) return std::nullopt;
    return p->flashMethods.front();
}

std::vector<std::string> dataFileNames() {
    // The list starts with a file that belongs to no single type. The others follow in table
    // order, each once, even when several types share it.
    std::vector<std::string> names{"C_Lodge.68k"};
    for (const ProtocolInfo &p : protocolTable())
        for (const std::string &file : p.files)
            if (std::find(names.begin(), names.end(), file) == names.end()) names.push_back(file);
    return names;
}

// ---------------------------------------------------------------- binding record

void addBindingOption(BindingOptions &options, const std::string &text) {
    std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        throw UsageError("binding option " + quoteInput(text) + " is not NAME=VALUE (e.g. p2max=500, init=five-baud)");
    std::string name = text.substr(0, equals), value = text.substr(equals + 1);
    if (name == "init") {
        if (value == "fast")
            options.fiveBaud = false;
        else if (value == "five-baud")
            options.fiveBaud = true;
        else
            throw UsageError("init takes fast or five-baud, not " + quoteInput(value));
        return;
    }
    auto number = parseDecimal(value);
    if (!number) throw UsageError("binding option " + name + " needs a decimal number, not " + quoteInput(value));
    options.fields[name] = *number;
}

Bytes bindingRecord(int type, const BindingOptions &options) {
    const ProtocolInfo *p = findProtocol(type);
    if (p == nullptr) throw UsageError("protocol type " + std::to_string(type) + " is outside 1..14");
    Bytes record{static_cast<uint8_t>(type)};
    if (p->takesInitKind)
        record.push_back(options.fiveBaud ? 1 : 0);
    else if (options.fiveBaud)
        throw UsageError("protocol type " + std::to_string(type) + " has no choice of initialisation");
    std::size_t last = 0;  // fields up to this one go into the record
    for (const auto &[name, value] : options.fields) {
        // Clang before 16 refuses a lambda that captures a structured
        // binding, hence the named capture.
        auto it = std::find_if(p->fields.begin(), p->fields.end(),
                               [&wanted = name](const BindingField &f) { return f.name == wanted; });
        if (it == p->fields.end()) {
            std::string known;
            for (const BindingField &f : p->fields) known += (known.empty() ? "" : ", ") + f.name;
            throw UsageError("protocol type " + std::to_string(type) + " has no binding option " + name +
                             (known.empty() ? " (it takes none)" : " (it takes " + known + ")"));
        }
        if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
            throw UsageError("binding option " + name + " must fit a signed 16-bit number");
        if (name == "baud" && value != 10400 && value != 9600)
            throw UsageError("baud must be 10400 or 9600, not " + std::to_string(value));
        last = std::max(last, static_cast<std::size_t>(it - p->fields.begin()) + 1);
    }
    for (std::size_t i = 0; i < last; ++i) {
        const std::string &name = p->fields[i].name;
        auto given = options.fields.find(name);
        int64_t value = given != options.fields.end() ? given->second : bindingDefault(type, options.fiveBaud, name);
        auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
        record.push_back(static_cast<uint8_t>(v & 0xFF));
        record.push_back(static_cast<uint8_t>(v >> 8));
    }
    return record;
}

// ---------------------------------------------------------------- addressing record

void addAddressOption(AddressOptions &address, const std::string &text) {
    if (text == "alt") {
        address.alternativeLine = true;
        return;
    }
    std::size_t equals = text.find('=');
    std::string name = equals == std::string::npos ? "" : text.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
    auto number = parseHexNumber(value);
    if (name == "tx" || name == "rx") {
        if (!number) throw UsageError(name + " needs a hex CAN identifier, e.g. " + name + "=7E0");
        (name == "tx" ? address.tx : address.rx) = *number;
    } else if (name == "ext" || name == "mode") {
        if (!number || *number > 0xFF) throw UsageError(name + " needs one hex byte, e.g. " + name + "=40");
        (name == "ext" ? address.extension : address.mode) = static_cast<uint8_t>(*number);
    } else {
        throw UsageError("address option " + quoteInput(text) + " is none of tx=ID, rx=ID, ext=XX, mode=0|1, alt");
    }
}

Bytes addressingRecord(int type, const AddressOptions &address) {
    const ProtocolInfo *p = findProtocol(type);
    if (p == nullptr) throw UsageError("protocol type " + std::to_string(type) + " is outside 1..14");
    const std::string under = " under protocol type " + std::to_string(type);
    // Tests whether an identifier was given and not its value, so an identifier of 0 counts.
    bool identifiers = address.tx || address.rx;
    if (address.raw && (identifiers || address.extension || address.mode || address.alternativeLine))
        throw UsageError("give the addressing record either raw (--address) or by identifiers (--tx/--rx), not both");
    // A K-line record is the raw address bytes unchanged. Every other option is refused, because
    // this kind of record has no place for it.
    if (!p->can) {
        if (identifiers || address.extension || address.mode || address.alternativeLine)
            throw UsageError("on a K-line the ECU is named by its address alone, e.g. --address 10");
        if (!address.raw || address.raw->empty())
            throw UsageError("a K-line protocol needs the ECU address, e.g. --address 10");
        return *address.raw;
    }
    std::size_t idBytes = p->extendedIds ? 4 : 2;
    if (address.raw) {
        // Only the minimum length is checked, 4 bytes or 8 with extended identifiers. Bytes beyond
        // it are passed on, which is how a raw record carries an extension.
        if (address.raw->size() < 2 * idBytes)
            throw UsageError("the addressing record needs at least " + std::to_string(2 * idBytes) + " bytes" + under +
                             " (e.g. " + (p->extendedIds ? "F110DA1810F1DA18" : "E007E807") + ", or --tx/--rx)");
        return *address.raw;
    }
    if (!address.tx || !address.rx)
        throw UsageError("a CAN protocol needs both identifiers: --tx ID --rx ID (or --address)");
    // The largest values of 29 and of 11 bits. The test has to come before the bytes are cut out
    // below, because two bytes would drop the upper part of a longer identifier.
    uint32_t limit = p->extendedIds ? 0x1FFFFFFF : 0x7FF;
    for (uint32_t id : {*address.tx, *address.rx}) {
        if (id > limit) {
            char text[16];
            std::snprintf(text, sizeof text, "%X", id);
            throw UsageError(std::string("identifier ") + text + " does not fit " +
                             (p->extendedIds ? "29 bits" : "11 bits" + under + " (29-bit identifiers: types 9, 10)"));
        }
    }
    Bytes record;
    // Request first, then response, each low byte first. 7E0 and 7E8 give E0 07 E8 07.
    for (uint32_t id : {*address.tx, *address.rx})
        for (std::size_t i = 0; i < idBytes; ++i) record.push_back(static_cast<uint8_t>(id >> (8 * i)));
    // The trait tells which bytes may follow the identifiers. The checks below refuse options the
    // type has no place for, so that none is dropped silently.
    const AddressingExtra extra = protocolTraits(type).addressingExtra;
    if (address.extension && extra != AddressingExtra::ExtraAndMode && extra != AddressingExtra::Extra)
        throw UsageError("an extended address or address extension exists under protocol types 7 and 12 only");
    if (address.mode && extra != AddressingExtra::ExtraAndMode)
        throw UsageError("the exchange mode byte exists under protocol type 7 only");
    if (address.mode && *address.mode > 1) throw UsageError("the exchange mode is 0 or 1");
    if (address.alternativeLine && extra != AddressingExtra::LineSwitch)
        throw UsageError("the alternative line setting exists under protocol type 8 only");
    // The two bytes have fixed places, so giving one of them writes both, with 0 for the other. An
    // extension of 40 alone gives 40 00; with neither given, the record ends after the
    // identifiers.
    if (extra == AddressingExtra::ExtraAndMode && (address.extension || address.mode)) {
        record.push_back(address.extension.value_or(0));
        record.push_back(address.mode.value_or(0));
    } else if (extra == AddressingExtra::Extra && address.extension) {
        record.push_back(*address.extension);
    } else if (extra == AddressingExtra::LineSwitch) {
        record.push_back(address.alternativeLine ? 1 : 0);
    }
    return record;
}

std::string describeAddressing(int type, const Bytes &record) {
    const ProtocolInfo *p = findProtocol(type);
    // Meant for display, so it does not throw: whatever cannot be split into its parts is shown as
    // plain hex.
    if (p == nullptr || record.empty()) return toHex(record);
    char text[96];
    if (!p->can) {
        std::snprintf(text, sizeof text, "ECU 0x%02X", record[0]);
        return text;
    }
    std::size_t idBytes = p->extendedIds ? 4 : 2;
    if (record.size() < 2 * idBytes) return toHex(record);
    // Reads an identifier back from its low-byte-first form by starting at the highest byte. For
    // E0 07 it takes 07 first and then shifts in E0, which gives 0x7E0.
    auto id = [&](std::size_t offset) {
        uint32_t value = 0;
        for (std::size_t i = idBytes; i-- > 0;) value = value << 8 | record[offset + i];
        return value;
    };
    std::snprintf(text, sizeof text, "request 0x%X, response 0x%X", id(0), id(idBytes));
    std::string out = text;
    // Bytes after the two identifiers are shown without a meaning, as that depends on the type.
    if (record.size() > 2 * idBytes) out += ", extra " + toHex(Bytes(record.begin() + 2 * idBytes, record.end()));
    return out;
}

void checkLineCarriesProtocol(int line, int type) {
    const LineInfo *l = findLine(line);
    const ProtocolInfo *p = findProtocol(type);
    if (l == nullptr) throw UsageError("unknown line number " + std::to_string(line) + " (" + lineListText() + ")");
    if (p == nullptr)
        throw UsageError("protocol type " + std::to_string(type) + " is outside 1..14 (see dornak protocols)");
    if (l->can != p->can)
        throw UsageError("line " + std::to_string(line) + (l->can ? " is a CAN line" : " is a K-line") +
                         " and cannot carry protocol type " + std::to_string(type) + " (" + p->family +
                         "); see dornak lines and dornak protocols");
}

std::string protocolNote(int type) {
    switch (type) {
    case 3:
        return "P2max 400 ms by default; line parameters 1-4 (bit rate, ISO-TP time-out, P2*); converted download "
               "in the converter's mode 0";
    case 11:
        return "like type 3 on its own protocol file: P2max 250 ms by default, no line parameters; converted "
               "download in the converter's mode 2";
    case 13:
        return "like type 11 on its own protocol file: P2max 250 ms by default, no line parameters, no converted "
               "download";
    case 9:
        return "the same protocol file as type 10; the interface is told protocol code C6 (type 10: C7): the one "
               "the ECU's documentation names";
    case 10:
        return "the same protocol file as type 9; the interface is told protocol code C7 (type 9: C6)";
    default:
        return "";
    }
}

std::string lineParameterText(int number) {
    switch (number) {
    case 1:
        return "CAN bit rate: 01 500 kbit/s, 02 250 kbit/s (--bitrate 500000 / 250000)";
    case 2:
        return "a one-shot value (01, 02 or FF) sent to the interface before the next exchange";
    case 3:
        return "ISO-TP time-out of the protocol file in ms, 16-bit low byte first (F401 = 500 ms)";
    case 4:
        return "P2* of the protocol file in ms (the longest gap between response-pending answers), "
               "16-bit low byte first (8813 = 5000 ms)";
    case 5:
        return "the exchange mode byte of requests under type 6, 02 to 06";
    default:
        return "";
    }
}

std::string protocolTypesWhere(const std::function<bool(const ProtocolInfo &)> &test) {
    // Runs of consecutive types: "7-13" for three or more, else each alone.
    std::vector<std::string> parts;
    const std::vector<ProtocolInfo> &table = protocolTable();
    for (std::size_t first = 0; first < table.size(); ++first) {
        if (!test(table[first])) continue;
        std::size_t last = first;
        while (last + 1 < table.size() && test(table[last + 1])) ++last;
        if (last - first >= 2) {
            parts.push_back(std::to_string(table[first].type) + "-" + std::to_string(table[last].type));
        } else {
            for (std::size_t i = first; i <= last; ++i) parts.push_back(std::to_string(table[i].type));
        }
        first = last;
    }
    // Two single types read "1 and 4"; anything else is a list.
    const bool pair = parts.size() == 2 && (parts[0] + parts[1]).find('-') == std::string::npos;
    std::string text;
    for (std::size_t k = 0; k < parts.size(); ++k) text += (k == 0 ? "" : pair ? " and " : ", ") + parts[k];
    return text;
}

std::string lineParameterUsage() {
    return "a line parameter is N=HEX: N from 1 to 5, the value in hex bytes of two digits each, 16-bit values "
           "low byte first (1=02 selects 250 kbit/s, as --bitrate 250000 does; dornak protocols lists them)";
}

std::optional<uint8_t> bitrateParameter(int64_t bitsPerSecond) {
    if (bitsPerSecond == 500000) return 0x01;
    if (bitsPerSecond == 250000) return 0x02;
    return std::nullopt;
}

void checkLineParameter(int type, int number) {
    const ProtocolInfo *p = findProtocol(type);
    if (p == nullptr) return;
    if (std::find(p->lineParameters.begin(), p->lineParameters.end(), number) == p->lineParameters.end())
        throw UsageError("protocol type " + std::to_string(type) + " takes no line parameter " +
                         std::to_string(number) + " (parameters 1-4 exist under types " +
                         protocolTypesWhere([](const ProtocolInfo &t) { return t.lineParameters.size() >= 4; }) +
                         ", parameter 5 under type " + protocolTypesWhere([](const ProtocolInfo &t) {
                             return std::find(t.lineParameters.begin(), t.lineParameters.end(), 5) !=
                                    t.lineParameters.end();
                         }) +
                         ")");
}

}  // namespace dornak::cli
