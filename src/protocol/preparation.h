// Lazy preparation of the interface for the bound protocol: the interface
// configuration file and the protocol file are downloaded when an exchange
// or the initialisation needs them.
#pragma once

#include <cstdint>

namespace dornak {

struct CComLine;

bool configurationNeeded(const CComLine &line);
bool protocolDownloadNeeded(const CComLine &line, const uint8_t *record, int32_t length);

// Each writes its code to result and returns whether it is 1.
bool downloadLineConfiguration(CComLine &line, int32_t &result);
bool downloadProtocolFile(CComLine &line, int32_t &result);

// The preparation sequence of the frame exchanges: link check, downloads
// when needed, K-line guard. Gives 1 to go on with the exchange, else the
// code that ends the exchange.
int32_t prepareExchange(CComLine &line, const uint8_t *record, int32_t length);

}  // namespace dornak
