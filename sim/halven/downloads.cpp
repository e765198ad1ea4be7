// Downloads of the line configuration and protocol files, ECU attachment
// and the small entry points of the simulated interface.
#include <cstring>

#include "commands.h"
#include "ecu/kwp_ecu.h"
#include "simulator_call.h"

namespace dornak::sim {

// Each kind of file is parsed completely before config_ is touched, so a file that is refused
// leaves the previous configuration and protocol in force.
Bool Simulator::loadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                 ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvLoadProtocolFile");
    call.record["kind"] = fileKind;
    call.record["length"] = length;
    if (bytes != nullptr && length > 0) putHex(log_, call.record, "data", bytes, static_cast<std::size_t>(length));
    if (call.refused(error)) return 0;
    // The length must be known to be positive before the cast below, where a negative value would
    // turn into a huge size.
    if (one != 1 || bytes == nullptr || length <= 0) return call.fail(error, 1, kErrBadArgument);
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    if (!interfaceInitialised()) return call.fail(error, 1, kErrNotInitialised);
    auto size = static_cast<std::size_t>(length);
    auto refuse = [&](const FileError &e) {
        call.record["reason"] = e.reason;
        return call.fail(error, 1, e.code);
    };
    if (fileKind == halven::kFileKindConfiguration) {
        auto parsed = parseLineConfiguration(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        config_.line = std::get<LineConfiguration>(parsed);
        // A new line configuration ends every K-line communication.
        dropKLineCommunication();
        // The protocol itself stays loaded; only the state built up under the old line is cleared:
        // the K-line target, the announced frame count and an open converted-file download.
        config_.klineTarget.reset();
        config_.pendingFrameCount = 0;
        config_.convertedDownloadOpen = false;
        ++configurationDownloads_;
        return call.succeed(error);
    }
    if (fileKind == halven::kFileKindKLineProtocol) {
        auto parsed = parseKLineProtocol(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        KLineProtocol protocol = std::get<KLineProtocol>(parsed);
        // Loading another file restarts the K-line; the same file with other
        // values (a new ECU address) keeps the ECUs that are awake.
        if (!config_.kline || config_.kline->fileId != protocol.fileId) {
            // Also reached when no K-line protocol is held, as after a CAN protocol, even if the
            // file is the one used before that.
            dropKLineCommunication();
            config_.klineTarget.reset();
        }
        config_.protocolFile = klineFileName(protocol.fileId);
        config_.kline = protocol;
        // At most one protocol is held at a time: each kind of protocol download clears the other.
        config_.can.reset();
        config_.pendingFrameCount = 0;
        ++protocolDownloads_;
        call.record["file"] = config_.protocolFile;
        return call.succeed(error);
    }
    if (fileKind == halven::kFileKindCanProtocol) {
        auto parsed = parseCanProtocol(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        config_.can = std::get<CanProtocol>(parsed);
        // The ECUs are not told to drop their communication here. With config_.kline empty, the
        // next K-line file takes the restart branch above and does it then.
        config_.kline.reset();
        config_.klineTarget.reset();
        // Reads the identifier back from config_.can, so it has to follow the assignment.
        config_.protocolFile = canFileName(config_.can->fileId);
        config_.pendingFrameCount = 0;
        ++protocolDownloads_;
        call.record["file"] = config_.protocolFile;
        return call.succeed(error);
    }
    return call.fail(error, 1, kErrBadArgument);
}

namespace {
struct FileName {
    const char *id;
    const char *name;
};
// Plain tables: nothing to destroy while commands may still arrive at exit.
constexpr FileName kKLineFiles[] = {{"AMBER", "P_Amber.68K"}, {"BIRCH", "P_Birch.68k"}, {"CEDAR", "P_Cedar.68K"},
                                    {"EMBER", "P_Ember.68K"}, {"FJORD", "P_Fjord.68k"}, {"GROVE", "P_Grove.68K"},
                                    {"HEATH", "P_Heath.68k"}, {"INLET", "P_Inlet.68K"}, {"JUNIPER", "P_Juniper.68k"}};
constexpr FileName kCanFiles[] = {{"D", "P_Delta.pro"}, {"K", "P_Kestrel.pro"}, {"L", "P_Larch.pro"},
                                  {"M", "P_Maple.pro"}, {"N", "P_Nettle.pro"},  {"O", "P_Osprey.pro"},
                                  {"P", "P_Pine.pro"}};

// The array size is deduced, so the loop follows the table when entries are added. The comparison
// is case-sensitive, and an identifier not listed is returned as its own name: "HEATH" gives
// "P_Heath.68k", "OAK" gives "OAK".
template <std::size_t N>
std::string fileNameOf(const FileName (&table)[N], const std::string &id) {
    for (const FileName &entry : table)
        if (id == entry.id) return entry.name;
    return id;
}
}  // namespace

std::string Simulator::klineFileName(const std::string &fileId) { return fileNameOf(kKLineFiles, fileId); }

std::string Simulator::canFileName(char fileId) { return fileNameOf(kCanFiles, std::string(1, fileId)); }

// Needs an open session but not an initialised interface. Attaching again simply replaces the
// kind. A record12 that is not null must have room for 12 bytes.
Bool Simulator::attachEcu(int32_t kind, int32_t one, uint8_t *record12) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvAttachEcu");
    call.record["kind"] = kind;
    if (call.refused(nullptr)) return 0;
    if ((kind != 1 && kind != 2) || one != 1) return call.fail(nullptr, 1, kErrBadArgument);
    if (!sessionOpen_) return call.fail(nullptr, 1, kErrNoSession);
    ecuAttached_ = true;
    attachKind_ = kind;
    if (record12 != nullptr) {
        // Handle 1 and the kind, little-endian; the rest zero.
        std::memset(record12, 0, 12);
        record12[0] = 1;
        // Offset 4 is the low byte of the second 32-bit field; kind 2 gives 01 00 00 00 02 00 00
        // 00 and four more zeros.
        record12[4] = static_cast<uint8_t>(kind);
    }
    return call.result(true);
}

// Checks neither the session nor a previous attachment, so detaching twice succeeds.
Bool Simulator::detachEcu(int32_t one) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvDetachEcu");
    if (call.refused(nullptr)) return 0;
    if (one != 1) return call.fail(nullptr, 1, kErrBadArgument);
    ecuAttached_ = false;
    attachKind_ = 0;
    // Nobody keeps the K-line communication alive any more.
    dropKLineCommunication();
    return call.result(true);
}

// ---------------------------------------------------------------- small entry points

// Writes the measured value as a 32-bit float in volts (kinds 3, 4 and 6).
Bool Simulator::readVoltage(int32_t kind, void *destination, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvReadVoltage");
    call.record["kind"] = kind;
    if (call.refused(error)) return 0;
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    // The profile decides which kinds exist: one without an entry is refused as a bad argument.
    // Using find keeps the lookup from adding an entry.
    auto it = profile_.voltages.find(kind);
    if (destination == nullptr || it == profile_.voltages.end()) return call.fail(error, 1, kErrBadArgument);
    float value = it->second;
    // Copied bytewise, so the destination needs four bytes of room but no float alignment.
    std::memcpy(destination, &value, sizeof value);
    call.record["value"] = value;
    return call.succeed(error);
}

Bool Simulator::checkLink(ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCheckLink");
    if (call.refused(error)) return 0;
    // Filled in whether or not there is a link error, and the return value is true only when the
    // present flag is 0.
    if (error != nullptr) *error = ErrorInfo{linkErrorPresent_, linkErrorCode_, 0.0f};
    call.record["errorPresent"] = linkErrorPresent_;
    call.record["errorCode"] = linkErrorCode_;
    return call.result(linkErrorPresent_ == 0);
}

Bool Simulator::setNotifier(halven::NotifierFn routine, int32_t mask) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvSetNotifier");
    call.record["mask"] = mask;
    if (call.refused(nullptr)) return 0;
    // Takes effect with the next command; one that has already left its locked part goes on with
    // the routine it copied. A null routine turns the notifications off.
    notifier_ = routine;
    notifierMask_ = mask;
    return call.result(true);
}

// Copies the result bytes of the last command (at most length of them) and
// releases them.
Bool Simulator::fetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvFetchResult");
    call.record["length"] = length;
    if (call.refused(error)) return 0;
    if (one != 1 || buffer == nullptr || length < 0) return call.fail(error, 1, kErrBadArgument);
    if (pendingResult_.empty()) return call.fail(error, 1, kErrWrongState);
    // Whatever does not fit is dropped with the rest: fetching 4 bytes of a 10-byte result
    // discards the other 6, and a length of 0 discards them all. A second fetch is refused until
    // another command leaves a result.
    std::size_t n = std::min(pendingResult_.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, pendingResult_.data(), n);
    putHex(log_, call.record, "data", pendingResult_.data(), n);
    pendingResult_.clear();
    return call.succeed(error);
}

// Every K-line ECU forgets its communication, as after a break in the line.
void Simulator::dropKLineCommunication() {
    // The list can hold other kinds of ECU; the cast gives null for those and they are skipped.
    for (auto &ecu : ecus_)
        if (auto *k = dynamic_cast<KwpEcu *>(ecu.get())) k->dropCommunication();
}

}  // namespace dornak::sim
