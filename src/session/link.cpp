#include "session/link.h"

#include "core/entry.h"
#include "core/library_state.h"
#include "halven/halven_loader.h"

namespace dornak {

// A communication library without a link check cannot tell that the link is
// down; the verdict is then "cannot be reached" (-3), which its callers
// report as a missing entry point rather than passing the call on.
int32_t checkLink() {
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvCheckLink == nullptr) return result::kLibraryMissing;
    halven::ErrorInfo error{};
    (void)loader->_HvCheckLink(&error);  // judged by the error record
    if (error.errorPresent == 0 || error.errorCode == 1) return kLinkOk;
    if (error.errorCode == halven::kErrorReinitialise) return kLinkReinitialise;
    return kLinkLost;
}

int32_t checkLinkAndRecover() {
    int32_t verdict = checkLink();
    if (verdict == kLinkLost) return result::kUnreachable;
    if (verdict == kLinkReinitialise) {
        HalvenLoader *loader = getHalvenLoader();
        if (loader == nullptr) return result::kLibraryMissing;
        if (loader->_HvInitInterface == nullptr) return result::kBusy;
        halven::ErrorInfo error{};
        bool ready = loader->_HvInitInterface(&error) != 0;
        state().interfaceReady = ready ? 1 : 0;
        return ready ? result::kOk : unreachableOr("_HvInitInterface", error, result::kInterfaceFailure);
    }
    return verdict == kLinkOk ? result::kOk : result::kLibraryMissing;
}

}  // namespace dornak
