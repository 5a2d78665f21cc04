// The writer on real pipes: whole units in call order whatever their length,
// bounded memory when the reader stops, waiting callers served in order, a
// closed reader counted instead of ending the process, and the exits that
// must not lose a line.
#include "log/async.hpp"
#include "log/log.hpp"
#include "log/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A pipe whose read end the test drains (or not), at its smallest size so
// that a reader that stops is felt at once.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
        ::fcntl(w, F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    void close_reader() {
        ::close(r);
        r = -1;
    }
    // Reads until `bytes` have come (or the writer's end is closed).
    std::string read(std::size_t bytes, std::size_t chunk = 65536) {
        std::string out;
        std::string buf(chunk, '\0');
        while (out.size() < bytes) {
            ssize_t n = ::read(r, buf.data(), std::min(chunk, bytes - out.size()));
            if (n <= 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
};

// What a writer told about itself.
struct Notes {
    static std::mutex mu;
    static std::vector<std::string> seen;
    static void note(std::string_view m) {
        std::lock_guard lk(mu);
        seen.emplace_back(m);
    }
    static std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(seen, {});
    }
};
std::mutex Notes::mu;
std::vector<std::string> Notes::seen;

qvlog::WriterOptions options(std::size_t limit) {
    return {.limit = limit, .name = "the test pipe", .note = Notes::note};
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// "T<thread> <seq> <length> " then filler up to `length` bytes, line end
// included, so that a line cut, joined or mixed with another shows.
std::string make_line(int thread, int seq, std::size_t length) {
    std::string head = "T";
    for (std::size_t n : {std::size_t(thread), std::size_t(seq), length}) {
        head += std::to_string(n);
        head += ' ';
    }
    std::string line = head;
    line.append(length - head.size() - 1, static_cast<char>('a' + (seq % 26)));
    line.push_back('\n');
    return line;
}

// Queues `text` on `w` and returns once it is queued (waiting for room).
void write_waiting(qvlog::LineWriter& w, std::string text) {
    std::promise<void> queued;
    qvlog::WaitingLine line{std::move(text)};
    line.context = &queued;
    line.ready = [](qvlog::WaitingLine* l) { static_cast<std::promise<void>*>(l->context)->set_value(); };
    w.WriteWhenRoom(&line);
    queued.get_future().wait();
}

}  // namespace

// Concurrent writers, among them lines of 500 KB, to a pipe read in small
// pieces: every line arrives whole and each thread's lines in its order.
TEST(Writer, LinesStayWholeAndInOrderPerCaller) {
    Pipe p;
    constexpr int kThreads = 4, kLines = 300;
    std::atomic<std::size_t> total{0};
    std::string got;
    {
        qvlog::LineWriter w(p.w, options(64 * 1024));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    std::size_t len = (i % 50 == 7) ? 500 * 1024 : 40 + (i * 37) % 300;
                    std::string line = make_line(t, i, len);
                    total += line.size();
                    if (!w.TryWrite(line)) write_waiting(w, std::move(line));
                }
            });
        }
        std::thread reader([&] {
            char buf[3000];  // short reads, as a slow reader makes them
            for (ssize_t n; (n = ::read(p.r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(w.Flush(5s));
        ::close(p.w);
        p.w = -1;
        reader.join();
    }
    ASSERT_EQ(got.size(), total.load());
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : split_lines(got)) {
        int t = -1, seq = -1;
        std::size_t len = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d %zu ", &t, &seq, &len), 3) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(seq, next[t]++) << "thread " << t;
        ASSERT_EQ(line.size() + 1, len) << line.substr(0, 80);
        EXPECT_EQ(line + "\n", make_line(t, seq, len));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// A reader that stops: Write keeps taking lines up to twice the limit, then
// refuses them, counts them and, once the reader is back, says how many.
TEST(Writer, MemoryStaysBoundedAndDropsAreTold) {
    Pipe p;
    constexpr std::size_t kLimit = 16 * 1024;
    const std::string line(99, 'x');
    const std::string unit = line + "\n";
    qvlog::LineWriter w(p.w, options(kLimit));
    std::size_t accepted = 0;
    // Until refused, twice: the first refusal may come while the writing
    // thread still fills the pipe.
    for (int round = 0; round < 2; ++round) {
        while (w.Write(unit)) accepted += unit.size();
        EXPECT_FALSE(w.Flush(100ms));  // the pipe takes nothing more
    }
    EXPECT_GE(accepted, 2 * kLimit - unit.size());
    EXPECT_LE(accepted, 2 * kLimit + 4096 + unit.size());  // the buffer and the pipe
    EXPECT_FALSE(w.TryWrite(unit));                          // over the limit for waiting callers
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(w.Write(unit));
    const std::uint64_t dropped = w.Counts().lines_dropped;
    EXPECT_GE(dropped, 12u);

    std::string got = p.read(accepted);
    EXPECT_TRUE(w.Flush(1s));
    EXPECT_EQ(got, [&] {
        std::string s;
        for (std::size_t i = 0; i < accepted / unit.size(); ++i) s += unit;
        return s;
    }());
    EXPECT_EQ(Notes::take(), std::vector<std::string>{"log: " + std::to_string(dropped) +
                                                      " lines to the test pipe were dropped: its buffer was full"});
    EXPECT_EQ(w.Counts().bytes_written, accepted);
}

// Waiting lines are queued in the order they came, after the lines before
// them and before TryWrite's later ones; Write, which never waits, goes ahead.
TEST(Writer, WaitingLinesAreServedInOrder) {
    Pipe p;
    qvlog::LineWriter w(p.w, options(8 * 1024));
    std::string expected;
    const std::string unit = std::string(63, 'f') + "\n";
    while (w.TryWrite(unit)) expected += unit;
    EXPECT_FALSE(w.Flush(100ms));
    while (w.TryWrite(unit)) expected += unit;

    std::mutex mu;
    std::vector<int> ready_order;
    struct Waiter {
        qvlog::WaitingLine line;
        int id;
        std::mutex* mu;
        std::vector<int>* order;
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::string waited;
    for (int i = 0; i < 3; ++i) {
        // Longer than the lines TryWrite refused, so none fits yet.
        auto wt = std::make_unique<Waiter>(Waiter{{"waiting " + std::to_string(i) + std::string(90, '.') + "\n"}, i, &mu,
                                                  &ready_order});
        waited += wt->line.text;
        wt->line.context = wt.get();
        wt->line.ready = [](qvlog::WaitingLine* l) {
            auto* me = static_cast<Waiter*>(l->context);
            std::lock_guard lk(*me->mu);
            me->order->push_back(me->id);
        };
        w.WriteWhenRoom(&wt->line);
        waiters.push_back(std::move(wt));
    }
    EXPECT_FALSE(w.TryWrite("late\n"));   // would pass the waiting lines
    EXPECT_TRUE(w.Write("at once\n"));    // a caller that cannot wait
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(ready_order.empty());
    }
    EXPECT_EQ(w.Counts().waits, 3u);
    expected += "at once\n" + waited;

    std::string got = p.read(expected.size());
    EXPECT_TRUE(w.Flush(1s));
    EXPECT_EQ(got, expected);
    std::lock_guard lk(mu);
    EXPECT_EQ(ready_order, (std::vector<int>{0, 1, 2}));
}

// A coroutine that waits for room holds no thread: on a one-thread
// io_context a timer keeps firing while the writer is stuck, and the lines
// come out in order once the reader drains.
TEST(Writer, AsyncWriteWaitsWithoutHoldingTheThread) {
    Pipe p;
    qvlog::LineWriter w(p.w, options(4 * 1024));
    asio::io_context io;
    constexpr int kLines = 400;
    std::atomic<int> written{0};
    std::atomic<int> ticks_while_stuck{0};
    std::atomic<bool> done{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
                std::string line = make_line(0, i, 100);
                if (!w.TryWrite(line)) {
                    auto queued = qvlog::AsyncWrite(w, std::move(line), asio::use_awaitable);
                    co_await std::move(queued);
                }
                ++written;
            }
            done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!done) {
                t.expires_after(2ms);
                auto tick = t.async_wait(asio::use_awaitable);
                co_await std::move(tick);
                if (written < kLines) ++ticks_while_stuck;
            }
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    // Nothing reads yet: the writer stops well short of all the lines.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(written.load(), kLines);
    EXPECT_GE(ticks_while_stuck.load(), 10);
    std::string got = p.read(kLines * 100);
    runner.join();
    ASSERT_EQ(got.size(), kLines * 100u);
    std::vector<std::string> lines = split_lines(got);
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i] + "\n", make_line(0, i, 100));
    EXPECT_GT(w.Counts().waits, 0u);
}

// A closed reader: every write fails, its lines are counted, one note says
// so, nothing waits and the process (which keeps SIGPIPE's default action
// here) goes on.
TEST(Writer, ClosedReaderIsCountedNotFatal) {
    Pipe p;
    p.close_reader();
    qvlog::LineWriter w(p.w, options(4 * 1024));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(w.Write("line " + std::to_string(i) + "\n"));
    EXPECT_TRUE(w.Flush(1s));
    qvlog::WriterCounts c = w.Counts();
    EXPECT_EQ(c.bytes_written, 0u);
    EXPECT_EQ(c.lines_failed, 100u);
    EXPECT_EQ(Notes::take(), std::vector<std::string>{"log: cannot write to the test pipe: broken pipe"});
}

// With the process's writers: the lines queued before a fatal line or an
// exit all reach the stream, in order, before the process ends.
TEST(Writer, ExitsLetQueuedLinesOut) {
    auto many = [] {
        qvlog::StartWriters();
        std::string block;
        for (int i = 0; i < 20000; ++i) block += "line " + std::to_string(i) + "\n";
        qvlog::Stderr(block);
    };
    EXPECT_EXIT(
        {
            many();
            qvlog::Fatal("bye");
        },
        testing::ExitedWithCode(1), "\nline 19999\n[0-9/]+ [0-9:]+ bye\n$");
    EXPECT_EXIT(
        {
            many();
            qvlog::Print("last");
            qvlog::Exit(0);
        },
        testing::ExitedWithCode(0), "\nline 19999\n[0-9/]+ [0-9:]+ last\n$");
}
