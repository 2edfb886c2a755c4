#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// The fixtures and the ffmpeg/ffprobe tools of the FFmpeg build, the source of expected values.
namespace QuodrinTest {

inline std::string DataPath(const std::string& name)
{
    return std::string(QUODRIN_TEST_DATA_DIR) + "/" + name;
}

// A tool (ffmpeg, ffprobe) next to the ffprobe the build found.
inline std::string FFmpegTool(const std::string& tool)
{
    return (std::filesystem::path(QUODRIN_FFPROBE).parent_path() / tool).string();
}

// The standard output of a shell command; a test failure when it cannot be started.
inline std::string RunCommand(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[65536];
    while (const std::size_t count = std::fread(buffer, 1, sizeof(buffer), pipe.get())) {
        output.append(buffer, count);
    }
    return output;
}

} // namespace QuodrinTest
