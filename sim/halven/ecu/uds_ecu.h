// A CAN ECU speaking UDS (ISO 14229-1): sessions, ECU reset, DIDs, DTCs,
// security access, routine control, tester present and the download services
// 34 / 36 / 37 that write into its flash memory, ReadMemoryByAddress 23 and
// a check-memory routine that compares a CRC-32 with that memory.
#pragma once

#include <optional>

#include "ecu/ecu.h"

namespace dornak::sim {

class UdsEcu : public Ecu {
public:
    explicit UdsEcu(EcuProfile profile) : Ecu(std::move(profile)) { powerOn(); }

    void powerOn() override;
    EcuResponse handle(const Bytes &request, bool functional) override;
    nlohmann::json stateJson() const override;

    bool downloadOpen() const { return download_.has_value(); }

private:
    struct Download {
        uint32_t address = 0;
        uint32_t size = 0;
        uint32_t received = 0;
        uint8_t expectedCounter = 1;
        std::optional<uint8_t> lastCounter;
    };

    std::optional<Bytes> answer(const Bytes &request, bool functional);
    Bytes sessionControl(const Bytes &request);
    Bytes readDids(const Bytes &request);
    Bytes writeDid(const Bytes &request);
    Bytes readDtcs(const Bytes &request);
    Bytes securityAccess(const Bytes &request);
    Bytes routineControl(const Bytes &request);
    Bytes checkMemory(const Bytes &request);
    Bytes readMemory(const Bytes &request);
    Bytes requestDownload(const Bytes &request);
    Bytes transferData(const Bytes &request);
    Bytes transferExit(const Bytes &request);
    bool inRange(uint32_t address, uint32_t size) const;

    uint8_t session_ = wire::kSessionDefault;
    std::optional<Download> download_;
};

}  // namespace dornak::sim
