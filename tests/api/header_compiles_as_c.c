/* The public header is usable from C: every declaration compiles with the
 * types a C host calls them with. Nothing here is linked or called. */
#include "dornak.h"

int dornakHeaderCompilesAsC(void) {
    uint8_t bytes[8] = {0};
    int32_t status = 0, progress = 0;
    return (int)(sizeof(_openSession()) + sizeof(_closeSession()) + sizeof(_getVersion()) +
                 sizeof(_getFirmwareVersion(bytes, 8)) + sizeof(_getAnalogicData(3, bytes)) +
                 sizeof(_changeComLine(7)) + sizeof(_changeComParam(1, bytes, 1)) + sizeof(_bindProtocol(bytes, 2)) +
                 sizeof(_performInit(bytes, 1, bytes, 8)) + sizeof(_writeAndRead(bytes, 1, bytes, 2, bytes, 8, 1000)) +
                 sizeof(_broadcast(bytes, 1, bytes, 2, 250)) +
                 sizeof(_writeAndReadMultipleFrames(bytes, 1, bytes, 2, 3, bytes, 8, 1000)) +
                 sizeof(_performTransferData(bytes, 0, "file.s19")) +
                 sizeof(_getOperationStatus(0, &status, &progress)) + sizeof(_getOperationResult(0, bytes, 8)));
}
