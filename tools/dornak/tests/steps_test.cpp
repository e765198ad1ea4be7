#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "steps.h"

using namespace dornak::cli;

namespace {

// Parses and checks a script; returns the message of the usage error, or "".
std::string check(const std::string &script, std::vector<Step> *out = nullptr) {
    try {
        std::vector<Step> steps = parseScript(script);
        SetupState state;
        checkSteps(steps, state);
        if (out != nullptr) *out = steps;
        return "";
    } catch (const UsageError &e) {
        return e.what();
    }
}

const std::string kCan = "line 17\nprotocol 3\naddress tx=7E0 rx=7E8\n";
const std::string kKLine = "line 7\nprotocol 1\naddress 10\ninit\n";

}  // namespace

TEST(steps, scriptWithCommentsAndQuotes_resolvesRequestsAndRecords) {
    std::vector<Step> steps;
    ASSERT_EQ(check("# a comment\n\n" + kCan +
                        "send 22 F1 90   expect 62 F1 90 timeout=2000  # trailing comment\n"
                        "unlock 1 command \"key program --fast\"\n"
                        "read-did F190 0100\nclear-dtc\nroutine start FF00 44 00010000\n",
                    &steps),
              "");
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[0].line, 3);
    EXPECT_EQ(steps[2].record, (Bytes{0xE0, 0x07, 0xE8, 0x07}));
    EXPECT_EQ(steps[3].requests[0], (Bytes{0x22, 0xF1, 0x90}));
    EXPECT_EQ(*steps[3].expect, (Bytes{0x62, 0xF1, 0x90}));
    EXPECT_EQ(*steps[3].timeoutMs, 2000);
    EXPECT_EQ(steps[4].key.command, "key program --fast");
    EXPECT_EQ(steps[5].requests[0], (Bytes{0x22, 0xF1, 0x90, 0x01, 0x00}));
    EXPECT_EQ(steps[6].requests[0], (Bytes{0x14, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(steps[7].requests[0], (Bytes{0x31, 0x01, 0xFF, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00}));
    // the same services under KWP2000
    ASSERT_EQ(check(kKLine + "clear-dtc\nsession programming\nread-id 80 9B\n", &steps), "");
    EXPECT_EQ(steps[4].requests[0], (Bytes{0x14, 0xFF, 0x00}));
    EXPECT_EQ(steps[5].requests[0], (Bytes{0x10, 0x85}));
    EXPECT_EQ(steps[6].requests.size(), 2u);
}

TEST(steps, usageErrors_nameTheLineAndWhatIsWrong) {
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"line 5\n", "line 1: line: unknown line number 5"},
        {"line 17\nprotocol 1\n", "line 2: protocol: line 17 is a CAN line"},
        {"send 3E 00\n", "line 1: send: no line selected"},
        {"line 17\nprotocol 3\nsend 3E 00\n", "line 3: send: no ECU addressed"},
        {"line 7\nprotocol 1\naddress 10\nsend 21 01\n", "line 4: send: the K-line ECU is not initialised"},
        {kCan + "init\n", "line 4: init: initialisation belongs to the K-line"},
        {kCan + "multi 2 21 01\n", "line 4: multi: multi-frame exchanges run under protocol types 1 and 4 only"},
        {kCan + "read-id 80\n", "line 4: read-id: read-id is the K-line identification"},
        {kKLine + "read-did F190\n", "line 5: read-did: read-did is a UDS service"},
        {kCan + "param 5=02\n", "line 4: param: protocol type 3 takes no line parameter 5"},
        {kCan + "param 1=03\n", "line 4: param: value 03 is refused"},
        {kCan + "send 22 F1 9\n", "line 4: send: malformed hex"},
        {kCan + "send 22 expect\n", "line 4: send: the expected answer is empty"},
        {kCan + "send 22 colour=red\n", "line 4: send: unknown option colour="},
        {kCan + "wait soon\n", "line 4: wait: the wait must be a number"},
        {kCan + "tester-present maybe\n", "line 4: tester-present: usage"},
        {kCan + "unlock 1 xor 5A5A width=2\n", "width= belongs to the add algorithm"},
        {kCan + "flash /no/such/file.s19 method=block\n", "cannot flash by the block method"},
        {kCan + "flash /no/such/file.s19 method=converted dfi=00\n",
         "a descriptor or dfi belongs to the segment method"},
        {kCan + "flash /no/such/file.s19\n", "line 4: flash: flash file \"/no/such/file.s19\" does not exist"},
        {"line 17\nprotocol 14\naddress tx=750 rx=758\nread-dtc\n",
         "protocol type 14 speaks only the block-flash commands"},
        {kCan + "session \"extended\n", "line 4: a quote is not closed"},
        {"frobnicate\n", "line 1: unknown step \"frobnicate\""},
    };
    for (const Case &c : cases) {
        std::string message = check(c.script);
        EXPECT_NE(message.find(c.message), std::string::npos) << "script:\n" << c.script << "message: " << message;
    }
}

TEST(steps, protocolOrLineChange_needsTheAddressingAndInitAgain) {
    EXPECT_NE(check(kCan + "protocol 9\nsend 3E 00\n").find("line 5: send: no ECU addressed"), std::string::npos);
    EXPECT_NE(
        check(kKLine + "line 7\nprotocol 1\naddress 10\nsend 21 01\n").find("line 8: send: the K-line ECU is not"),
        std::string::npos);
}

namespace {

std::string sourceFile(const std::string &path) {
    std::ifstream in(std::string(DORNAK_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The README's step table is the step table: one row a step, in its order,
// the usage as the parser reports it and the help first in "Does".
TEST(steps, readmeStepTable_isTheParsersTable) {
    const std::string readme = sourceFile("tools/dornak/README.md");
    const std::size_t start = readme.find("| Step | Does |");
    ASSERT_NE(start, std::string::npos) << "no step table in tools/dornak/README.md";
    std::istringstream lines(readme.substr(start, readme.find("\n\n", start) - start));
    const std::regex rowForm(R"(^\| `(.*)` \| (.*) \|$)");
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, rowForm)) continue;
        auto unescape = [](std::string text) { return std::regex_replace(text, std::regex(R"(\\\|)"), "|"); };
        rows.emplace_back(unescape(m[1]), unescape(m[2]));
    }
    const std::vector<StepSyntax> &table = stepTable();
    for (std::size_t i = 0; i < std::max(rows.size(), table.size()); ++i) {
        const std::string usage = i < table.size() ? table[i].usage : "(no row)";
        const std::string readmeUsage = i < rows.size() ? rows[i].first : "(no row)";
        EXPECT_EQ(readmeUsage, usage) << "step table row " << i + 1;
        if (i < rows.size() && i < table.size()) {
            EXPECT_EQ(rows[i].second.rfind(table[i].help, 0), 0u)
                << table[i].keyword << ": the README says \"" << rows[i].second << "\", the table \"" << table[i].help
                << "\"";
        }
    }
    // a usage names its own keyword, and the help texts print every row
    const std::string summary = stepSummary();
    for (const StepSyntax &row : table) {
        const std::string usage = row.usage;
        EXPECT_EQ(usage.substr(0, usage.find(' ')), row.keyword);
        EXPECT_NE(summary.find(usage), std::string::npos) << row.keyword;
    }
}

// The scripts the READMEs show are steps of the table, checked as dornak
// run checks them.
TEST(steps, readmeScripts_parseAndCheck) {
    for (const char *path : {"README.md", "tools/dornak/README.md"}) {
        const std::string readme = sourceFile(path);
        const std::regex block("```\n(line [^`]*)```");
        int blocks = 0;
        for (std::sregex_iterator it(readme.begin(), readme.end(), block), end; it != end; ++it, ++blocks)
            EXPECT_EQ(check((*it)[1]), "") << path << ":\n" << (*it)[1];
        EXPECT_GE(blocks, 1) << path << " shows no script";
    }
}
