// The transfer descriptor "Target$FullUDS$DFI$xx" of the segment download,
// compared with a straightforward reading of its form: tokens split at runs
// of "$", tokens 1 to 3 compared without case, token 4 read as at most two
// leading hexadecimal digits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/transfer_data.h"

using namespace dornak;

namespace {

bool sameIgnoringCase(const std::string &a, const char *b) {
    std::string lower;
    for (char c : a) lower += char(std::tolower(static_cast<unsigned char>(c)));
    std::string other;
    for (const char *p = b; *p != '\0'; ++p) other += char(std::tolower(static_cast<unsigned char>(*p)));
    return lower == other;
}

DescriptorTokens expected(const std::string &text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == '$') {
            if (!current.empty()) tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(current);
    DescriptorTokens d;
    d.targetFullUds =
        tokens.size() >= 2 && sameIgnoringCase(tokens[0], "Target") && sameIgnoringCase(tokens[1], "FullUDS");
    if (tokens.size() < 4 || !sameIgnoringCase(tokens[2], "DFI")) return d;
    int value = 0, digits = 0;
    for (; digits < 2 && digits < int(tokens[3].size()) &&
           std::isxdigit(static_cast<unsigned char>(tokens[3][size_t(digits)]));
         ++digits)
        value = value * 16 + std::stoi(std::string(1, tokens[3][size_t(digits)]), nullptr, 16);
    if (digits == 0) return d;
    d.hasFormat = true;
    d.formatIdentifier = uint8_t(value);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The host hands a zero-terminated text; what follows a zero is not part of it.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    const DescriptorTokens got = parseDescriptor(copy.get());
    const DescriptorTokens want = expected(text);
    if (got.targetFullUds != want.targetFullUds || got.hasFormat != want.hasFormat ||
        (want.hasFormat && got.formatIdentifier != want.formatIdentifier))
        std::abort();
    return 0;
}
