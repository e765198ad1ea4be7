// A K-line ECU speaking KWP2000 (ISO 14230-3) services, woken by a fast
// initialisation (StartCommunication 81 -> C1 KB1 KB2) or a five-baud
// initialisation (the ECU sends its two key bytes). Without a wake-up it
// ignores requests, as a real ECU whose communication was never started or
// has ended (StopCommunication, link dropped).
#pragma once

#include <optional>

#include "ecu/ecu.h"

namespace dornak::sim {

class KwpEcu : public Ecu {
public:
    explicit KwpEcu(EcuProfile profile) : Ecu(std::move(profile)) { powerOn(); }

    void powerOn() override;
    EcuResponse handle(const Bytes &request, bool functional) override;
    nlohmann::json stateJson() const override;

    bool communicating() const { return communicating_; }
    bool acceptsBaud(int32_t baud) const;
    // Five-baud wake-up: starts communication and gives the key bytes.
    Bytes wakeFiveBaud();
    // The interface stopped keeping the link alive.
    void dropCommunication() { communicating_ = false; }

private:
    Bytes startDiagnosticSession(const Bytes &request);
    Bytes securityAccess(const Bytes &request);
    std::vector<Bytes> answer(const Bytes &request, bool functional);

    bool communicating_ = false;
    uint8_t session_ = wire::kKwpSessionStandard;
};

}  // namespace dornak::sim
