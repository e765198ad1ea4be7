/* A host linked against the installed library: prints the library version
 * and opens and closes a session with the interface. */
#include <stdio.h>

#include "dornak.h"

typedef void (*AnyFunction)(void);

int main(void) {
    /* The address of every function, read through volatile so that no
     * compiler drops any: linking and loading the host then resolve all
     * fifteen names, not only the ones called below. */
    AnyFunction volatile exportedFunctions[] = {
        (AnyFunction)_openSession,         (AnyFunction)_closeSession,
        (AnyFunction)_getVersion,          (AnyFunction)_getFirmwareVersion,
        (AnyFunction)_getAnalogicData,     (AnyFunction)_changeComLine,
        (AnyFunction)_changeComParam,      (AnyFunction)_bindProtocol,
        (AnyFunction)_performInit,         (AnyFunction)_writeAndRead,
        (AnyFunction)_broadcast,           (AnyFunction)_writeAndReadMultipleFrames,
        (AnyFunction)_performTransferData, (AnyFunction)_getOperationStatus,
        (AnyFunction)_getOperationResult,
    };
    unsigned resolved = 0;
    for (unsigned i = 0; i < sizeof exportedFunctions / sizeof exportedFunctions[0]; ++i) {
        if (exportedFunctions[i] != NULL) ++resolved;
    }
    printf("functions %u\n", resolved);

    int32_t version = _getVersion();
    printf("version %d\n", (int)version);

    int32_t opened = _openSession();
    printf("openSession %d\n", (int)opened);
    if (opened < 0) return 1;

    uint8_t firmware[6] = {0};
    int32_t read = _getFirmwareVersion(firmware, sizeof firmware);
    printf("getFirmwareVersion %d:", (int)read);
    for (int i = 0; i < read; ++i) printf(" %02X", firmware[i]);
    printf("\n");

    int32_t closed = _closeSession();
    printf("closeSession %d\n", (int)closed);
    return version == 322 && read == 6 && closed == 0 ? 0 : 1;
}
