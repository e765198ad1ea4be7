#include "output.h"

#include <cstdio>

namespace dornak::cli {

using nlohmann::json;

void Output::emit(json object) const {
    json record = {{"command", command_}};
    if (!object.contains("ok")) object["ok"] = true;
    record.update(object);
    if (mode_ == OutputMode::JsonPretty) {
        gathered_.push_back(std::move(record));
        return;
    }
    // Invalid UTF-8 from a device's text is replaced, never a reason to stop.
    std::printf("%s\n", record.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

void Output::record(json object, const std::string &text) const {
    if (jsonMode()) {
        emit(std::move(object));
    } else if (!text.empty()) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
}

void Output::note(const std::string &text) const {
    if (jsonMode()) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void Output::warning(json object, const std::string &text) const {
    if (jsonMode()) {
        object["ok"] = false;
        object["warning"] = text;
        emit(std::move(object));
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "dornak %s: warning: %s\n", command_.c_str(), text.c_str());
}

void Output::failure(json object, const std::string &message, const std::vector<std::string> &causes) const {
    if (jsonMode()) {
        object["ok"] = false;
        object["error"] = message;
        if (!causes.empty()) object["debug"] = causes;
        emit(std::move(object));
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "dornak %s: %s\n", command_.c_str(), message.c_str());
    for (const std::string &cause : causes) std::fprintf(stderr, "  cause: %s\n", cause.c_str());
}

void Output::debugLine(const std::string &line) const {
    if (jsonMode()) {
        emit({{"event", "debug"}, {"text", line}});
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "debug: %s\n", line.c_str());
}

void Output::finish(int exitCode) const {
    if (!jsonMode()) return;
    if (mode_ == OutputMode::JsonPretty) {
        json document = {{"command", command_}, {"ok", exitCode == 0}, {"exit", exitCode}, {"records", gathered_}};
        std::printf("%s\n", document.dump(2, ' ', false, json::error_handler_t::replace).c_str());
        std::fflush(stdout);
        return;
    }
    emit({{"event", "summary"}, {"ok", exitCode == 0}, {"exit", exitCode}});
}

}  // namespace dornak::cli
