/*
 * Builds the simulated ECU that matches the profile's type and hands its ownership to the caller;
 * a type outside the three cases gives null.
 */
#include <memory>

#include "ecu/block_flash_ecu.h"
#include "ecu/kwp_ecu.h"
#include "ecu/uds_ecu.h"

namespace dornak::sim {

std::unique_ptr<Ecu> makeEcu(const EcuProfile &profile) {
    switch (profile.type) {
    case EcuType::Kwp:
        return std::make_unique<KwpEcu>(profile);
    case EcuType::Uds:
        return std::make_unique<UdsEcu>(profile);
    case EcuType::BlockFlash:
        return std::make_unique<BlockFlashEcu>(profile);
    }
    return nullptr;
}

}  // namespace dornak::sim
