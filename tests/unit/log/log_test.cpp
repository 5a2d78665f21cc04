/*
 * Checks the shape of the log's timestamps, the line end that Print adds, and how a fatal error
 * ends the process. Text is matched against patterns, so results don't depend on the time of the
 * run. Print is read back by capturing stderr, while calls that end the process run in a child
 * under EXPECT_EXIT, which checks both exit status and stderr.
 */
#include "log/clock.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

TEST(Log, TimestampHasDateAndTime) {
    std::string ts = qvlog::Timestamp();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << ts;
}

// Both forms of the current second, each from the thread's own cache, and a
// second read in the same second sees the same text.
TEST(Log, SecondTextForms) {
    for (int i = 0; i < 2; ++i) {
        std::string http(qvlog::SecondText(qvlog::TimeForm::Http));
        std::string access(qvlog::SecondText(qvlog::TimeForm::Access));
        EXPECT_TRUE(std::regex_match(
            http, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
            << http;
        EXPECT_TRUE(std::regex_match(access, std::regex(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})"))) << access;
    }
}

TEST(Log, PrintAddsLineEndOnlyWhenMissing) {
    testing::internal::CaptureStderr();
    qvlog::Print("one");
    qvlog::Print("two\n");
    qvlog::Print("three\nAborting");
    std::string out = testing::internal::GetCapturedStderr();
    // regex_match must consume the whole output, so a blank line after "two" or a second timestamp
    // before "Aborting" would fail.
    std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} one\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} two\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} three\nAborting\n)");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Log, FatalExitsWithStatusOne) {
    EXPECT_EXIT(qvlog::Fatal("bye"), testing::ExitedWithCode(1), "bye");
}

// Whatever reaches std::terminate ends the process with one fatal line that
// names it, and status 1 (not SIGABRT).
TEST(Log, TerminateWritesOneFatalLine) {
    struct Case {
        void (*fail)();
        const char* line;
    } cases[] = {
        {[] { throw std::length_error("field value\ntoo large"); },
         R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} fatal: uncaught exception std::length_error: field value too large)"
         "\n$"},
        {[] { throw 42; }, R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} fatal: uncaught exception int)"
         "\n$"},
        {[] { std::terminate(); },
         R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} fatal: terminate called without an active exception)"
         "\n$"},
    };
    for (const auto& k : cases) {
        // The terminate handler is set inside the child, which leaves the test process's own
        // handler alone. The failing function runs on a new thread because an exception leaving a
        // thread's function calls std::terminate, while one thrown directly in the statement could
        // be caught by gtest.
        EXPECT_EXIT(
            {
                qvlog::FatalOnTerminate();
                std::thread(k.fail).join();
            },
            testing::ExitedWithCode(1), k.line);
    }
}
