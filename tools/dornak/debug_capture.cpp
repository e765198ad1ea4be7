#include "debug_capture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host_os.h"
#include "library.h"

namespace dornak::cli {

namespace {

const char kVariable[] = "DORNAK_DEBUG_OUTPUT";

std::string currentValue() { return host::environment(kVariable); }

void setValue(const std::string &value) { host::setEnvironment(kVariable, value); }

}  // namespace

bool isCauseLine(const std::string &line) { return line.rfind("DORNAK - ", 0) == 0; }

DebugCapture::DebugCapture() {
    std::string value = currentValue();
    std::error_code error;
    if (!value.empty() && value != "stderr") {
        path_ = value;
        auto size = std::filesystem::file_size(path_, error);
        offset_ = error ? 0 : size;
        return;
    }
    echoAll_ = value == "stderr";
    std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    if (error) dir = ".";
    path_ = (dir / ("dornak_debug_" + std::to_string(currentProcessId()) + ".log")).string();
    std::remove(path_.c_str());
    own_ = true;
    setValue(path_);
}

DebugCapture::~DebugCapture() {
    if (own_) std::remove(path_.c_str());
}

std::vector<std::string> DebugCapture::take() {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines;
    in.seekg(0, std::ios::end);
    auto end = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (end < offset_) offset_ = 0;  // the file was replaced
    if (end == offset_) return lines;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string text(static_cast<std::size_t>(end - offset_), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    offset_ += text.size();
    partial_ += text;
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = partial_.substr(start, nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    partial_.erase(0, start);
    return lines;
}

}  // namespace dornak::cli
