// Where the host's results go. Text: readable lines on stdout, failures and
// warnings on stderr. --json: JSON Lines, one object per record on stdout,
// each with "command" and "ok"; the last record is the summary ("event":
// "summary", "exit"). --json-pretty: the same records gathered into one
// indented document {"command", "ok", "exit", "records": [...]} at the end.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dornak::cli {

enum class OutputMode { Text, Json, JsonPretty };

class Output {
public:
    Output(OutputMode mode, std::string command) : mode_(mode), command_(std::move(command)) {}
    bool jsonMode() const { return mode_ != OutputMode::Text; }
    const std::string &command() const { return command_; }

    // One result: the object (given "command", and "ok": true unless it says
    // otherwise) or, in text mode, the text on stdout (may span lines).
    void record(nlohmann::json object, const std::string &text) const;
    // Text only (headings, notes); nothing in JSON mode.
    void note(const std::string &text) const;
    // A warning: stderr in text mode, a record with "ok": false otherwise.
    void warning(nlohmann::json object, const std::string &text) const;
    // A failure with the library's debug lines of the failing call: stderr
    // ("dornak COMMAND: MESSAGE" and a "cause: LINE" for each) in text mode;
    // a record with "ok": false, "error" and "debug" otherwise.
    void failure(nlohmann::json object, const std::string &message, const std::vector<std::string> &causes) const;
    // A debug line of the library as it comes (--verbose).
    void debugLine(const std::string &line) const;
    // The summary record (JSON modes); the pretty document is printed here.
    void finish(int exitCode) const;

private:
    void emit(nlohmann::json object) const;
    OutputMode mode_;
    std::string command_;
    mutable std::vector<nlohmann::json> gathered_;
};

}  // namespace dornak::cli
