#include <Korvel/Exceptions/Exception.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

// Outside the anonymous namespace and not inlined, so that the executable exports its name.
namespace QuodrinTest {
[[gnu::noinline]] std::string CallStackOfNamedCaller()
{
    std::string text = Korvel::GetCallStack();
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return text;
}
} // namespace QuodrinTest

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a line break";
    return lines;
}

TEST(GetCallStack, NumbersFramesFromTheCallerWithSymbolAndOffset)
{
    const std::vector<std::string> lines = Lines(QuodrinTest::CallStackOfNamedCaller());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(#0 QuodrinTest::CallStackOfNamedCaller\[abi:cxx11\]\(\)\+0x[0-9a-f]+)")))
        << lines[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("#" + std::to_string(i) + " ", 0), 0u) << lines[i];
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(\+0x[0-9a-f]+$|^#\d+ 0x[0-9a-f]+$)"))) << lines[i];
    }
}

TEST(GetCallStack, SameSiteGivesTheSameTextOnEveryThread)
{
    // One call site, so that the frames above the caller are the same each time.
    const auto fromOneSite = [] { return QuodrinTest::CallStackOfNamedCaller(); };
    const std::string expected = QuodrinTest::CallStackOfNamedCaller();
    std::vector<std::vector<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (auto& texts : seen) {
        threads.emplace_back([&texts, &fromOneSite] {
            for (int i = 0; i < 200; ++i) {
                texts.push_back(fromOneSite());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The frames below the thread's entry differ from the main thread's; the caller's line not.
    const std::string firstLine = expected.substr(0, expected.find('\n'));
    for (const auto& texts : seen) {
        for (const auto& text : texts) {
            ASSERT_EQ(text, texts.front());
            ASSERT_EQ(text.substr(0, text.find('\n')), firstLine);
        }
    }
}

} // namespace
