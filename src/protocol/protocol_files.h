// The interface configuration file and the protocol files: read from the
// library's directory, patched in memory with the line's values, downloaded.
#pragma once

#include <cstdint>
#include <vector>

namespace dornak {

// The largest configuration or protocol file that is read. The shipped ones
// hold at most a few hundred bytes; a megabyte is far above any real one.
constexpr uint64_t kMaxDataFileBytes = 1u << 20;

// The whole file from moduleDirectory; empty (with a debug line naming the
// file and the reason) when it is missing, not a regular file, larger than
// kMaxDataFileBytes, empty, or cannot be read.
std::vector<uint8_t> readModuleFile(const char *name);

// Loaders: 1 on success, else -1, -2, -3 or -4.
int32_t loadKLineConfiguration(int32_t lineCode, const char protocolCode[2]);
int32_t loadCanConfiguration(const char lineName[4], const char protocolCode[2]);
int32_t loadKLineProtocol(const char *name, int16_t w5, int16_t p3, int16_t p2, int16_t p4, int16_t baud);
int32_t loadKLineProtocolWithAddress(const char *name, uint8_t address, int16_t w5, int16_t p3, int16_t p2, int16_t p4,
                                     int16_t baud);
int32_t loadCanProtocol(const char *name, const uint8_t identifier1[4], const uint8_t identifier2[4], int16_t timing5,
                        int16_t timing11, int16_t timing4, int16_t timing2, uint8_t option4, uint8_t option6,
                        uint8_t option3, bool patch);

// Patchers on a file in memory.
void patchKLineTimings(std::vector<uint8_t> &file, int16_t w5, int16_t p3, int16_t p2, int16_t p4);
void patchKLineBaudRate(std::vector<uint8_t> &file, int16_t baud);
void patchKLineAddress(std::vector<uint8_t> &file, uint8_t address);
void patchCanProtocol(std::vector<uint8_t> &file, const uint8_t identifier1[4], const uint8_t identifier2[4],
                      int16_t timing5, int16_t timing11, int16_t timing4, int16_t timing2, uint8_t option4,
                      uint8_t option6, uint8_t option3);

}  // namespace dornak
