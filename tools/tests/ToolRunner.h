/*
 * Runs a command-line tool from inside a GoogleTest test and turns its text output into values
 * that a test can compare. A command's output goes to files in the temporary directory, which are
 * read back as lines; ItemLines then picks out the item lines and splits them into fields. The
 * build must define QUODRIN_TEST_DATA_DIR and QUODRIN_DECODE_TOOL as string literals.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace QuodrinToolTest {

struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

inline std::vector<std::string> ReadLines(std::istream& input)
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::string Fixture(const std::string& name)
{
    return std::string(QUODRIN_TEST_DATA_DIR) + "/" + name;
}

inline bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Runs a shell command (no quoting needed: our paths have no blanks), stdout and stderr apart.
inline ToolRun RunCommand(const std::string& command)
{
    // Gives each run within one test process its own output files. Needs a running test, since
    // current_test_info is null outside one.
    static int runs = 0;
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& character : name) {
        // Parameterized test names contain '/', which would otherwise point into a directory that
        // doesn't exist.
        character = character == '/' ? '_' : character;
    }
    const std::string base = testing::TempDir() + "quodrin-tool-" + name + "-" + std::to_string(runs++);
    const int status = std::system((command + " >" + base + ".out 2>" + base + ".err").c_str());
    ToolRun run;
    // Stays at -1 when the shell did not exit normally.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(base + ".out");
    run.out = ReadLines(out);
    std::ifstream err(base + ".err");
    run.err = ReadLines(err);
    return run;
}

inline ToolRun RunTool(const std::string& arguments)
{
    return RunCommand(std::string(QUODRIN_DECODE_TOOL) + " " + arguments);
}

// An item line of the tool: its kind ("frame", "audio", "subtitle"), number and key=value fields.
struct ItemLine {
    std::string kind;
    std::int64_t number = -1;
    std::map<std::string, std::string> fields;

    // Throws if the key is absent or its value doesn't start with a number.
    std::int64_t Int(const std::string& key) const { return std::stoll(fields.at(key)); }
};

inline std::vector<ItemLine> ItemLines(const std::vector<std::string>& lines)
{
    std::vector<ItemLine> items;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        ItemLine item;
        words >> item.kind;
        if (item.kind != "frame" && item.kind != "audio" && item.kind != "subtitle") {
            continue;
        }
        words >> item.number;
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Words without '='
            // are dropped, and a repeated key keeps its last value.
            if (equals != std::string::npos) {
                item.fields[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        items.push_back(item);
    }
    return items;
}

} // namespace QuodrinToolTest
