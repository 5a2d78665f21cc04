#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, TimestampHasDateAndTime) {
    std::string ts = qvlog::Timestamp();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << ts;
}

TEST(Log, PrintAddsLineEndOnlyWhenMissing) {
    testing::internal::CaptureStderr();
    qvlog::Print("one");
    qvlog::Print("two\n");
    qvlog::Print("three\nAborting");
    std::string out = testing::internal::GetCapturedStderr();
    std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} three\nAborting\n)");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Log, FatalExitsWithStatusOne) {
    EXPECT_EXIT(qvlog::Fatal("bye"), testing::ExitedWithCode(1), "bye");
}
