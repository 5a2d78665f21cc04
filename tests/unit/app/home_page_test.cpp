// The home page kept under the year, through the assembled application with
// a clock the test controls: one render per year, a New Year crossed, and a
// failing render never kept. The API host is a dead loopback port, so the
// catalogue is empty.
#include "internal/infrastructure/Config.hpp"
#include "internal/infrastructure/TemplateUtils.hpp"
#include "internal/infrastructure/app/Setup.hpp"
#include "tests/unit/web/fake_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace quorvane;
using std::chrono::system_clock;

namespace {

std::atomic<system_clock::time_point> g_now{};
system_clock::time_point testClock() { return g_now.load(); }

// Local midnight of 1 January `year`, plus `offset`.
system_clock::time_point newYear(int year, std::chrono::seconds offset) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + offset;
}

struct Got {
    httpserver::Response res;
    std::shared_ptr<const std::string> buffer;
};

Got get(web::Engine& engine, std::string accept = "") {
    httpserver::Request req{http::verb::get, "/", 11};
    if (!accept.empty()) req.Set("Accept-Encoding", accept);
    FakeExchange ex(std::move(req));
    ex.ServeWith(engine);
    return {ex.out, ex.shared};
}

std::shared_ptr<app::ApplicationServer> assemble(const std::string& home);

// The configuration is read once per process: one assembly serves every test.
// Its home template fails while it runs in 2030 (an index out of range) and
// renders in every other year.
web::Engine& engine() {
    static std::shared_ptr<app::ApplicationServer> app = assemble(
        "{{if eq GetCurrentYear \"2030\"}}{{index .NavigationLinks 5}}{{end}}home {{GetCurrentYear}} {{len .Data.PokemonMap}}");
    return *app->State.Handler;
}

std::shared_ptr<app::ApplicationServer> assemble(const std::string& home) {
    fs::path d = fs::temp_directory_path() / ("qv-home-test-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "web/templates/views");
    std::ofstream(d / "config.toml") << "TemplateLocation = \"" << d.string() << "\"\nAPIHost = \"127.0.0.1:9\"\n";
    std::ofstream(d / "web/templates/views/site.gohtml")
        << "{{define \"views/Pokemons.gohtml\"}}" << home << "{{end}}"
        << "{{define \"views/PaginationPokemons.gohtml\"}}page{{end}}";
    infrastructure::ConfigSetup("config.toml", d.string());
    httpserver::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.threads = 1;
    app::ApplicationState st;
    st.HTTPServer = std::make_shared<httpserver::Server>(opts, [](httpserver::Exchange&) -> asio::awaitable<void> {
        co_return;
    });
    testing::internal::CaptureStdout();  // the failed fetch's lines
    std::shared_ptr<app::ApplicationServer> server;
    std::string err = app::NewApplicationServer(server, &st);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    return server;
}

struct ClockGuard {
    ClockGuard() { infrastructure::SetClock(testClock); }
    ~ClockGuard() { infrastructure::SetClock(nullptr); }
};

}  // namespace

TEST(HomePage, KeptPerYearAcrossNewYear) {
    ClockGuard clock;
    g_now = newYear(2027, std::chrono::seconds(-2));  // 23:59:58 on 31 December 2026
    Got first = get(engine());
    Got second = get(engine());
    EXPECT_EQ(first.res.result_int(), 200);
    EXPECT_EQ(first.res.body(), "home 2026 0");
    EXPECT_EQ(first.res[http::field::vary], "Accept-Encoding");
    EXPECT_EQ(first.res[http::field::cache_control], "no-cache");
    ASSERT_NE(first.buffer, nullptr);
    EXPECT_EQ(second.buffer, first.buffer);  // kept: not rendered again
    std::string etag2026(first.res[http::field::etag]);

    g_now = newYear(2027, std::chrono::seconds(1));  // 00:00:01 on 1 January 2027
    Got after = get(engine());
    EXPECT_EQ(after.res.body(), "home 2027 0");
    EXPECT_NE(after.buffer, first.buffer);
    EXPECT_NE(after.res[http::field::etag], etag2026);
    EXPECT_EQ(get(engine()).buffer, after.buffer);
}

TEST(HomePage, FailingRenderIsNotKept) {
    ClockGuard clock;
    g_now = newYear(2031, std::chrono::seconds(-10));
    engine();  // assembled before stdout is captured
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Got a = get(engine(), "gzip");
    Got b = get(engine());
    g_now = newYear(2031, std::chrono::seconds(10));
    Got c = get(engine());
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.res.result_int(), 500);
    EXPECT_EQ(a.res.body(), "");
    EXPECT_EQ(b.res.result_int(), 500);  // tried again, not a kept failure
    EXPECT_EQ(c.res.result_int(), 200);
    EXPECT_EQ(c.res.body(), "home 2031 0");
    std::size_t blocks = 0;
    for (std::size_t p = err.find("[Recovery]"); p != std::string::npos; p = err.find("[Recovery]", p + 1)) ++blocks;
    EXPECT_EQ(blocks, 2u) << err;
    EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
}
