// Assembly in-process: the caller's record completed in place, a supplied
// HTTP server kept with its own handler, the routes and the function table
// on the engine, and the fatal lines of a bad template set. The API host is
// a dead loopback port, so the catalogue fetches fail at once.
#include "internal/infrastructure/Config.hpp"
#include "internal/infrastructure/TemplateUtils.hpp"
#include "internal/infrastructure/app/Setup.hpp"
#include "tests/unit/web/fake_exchange.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace quorvane;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // caller goes on to read it.
    std::ofstream(p) << text;
}

// The process id keeps parallel runs apart, and a folder left by an earlier run is cleared first.
// Empty `templates` means that no template file is written at all, which is the "none" case below.
// The caller removes the folder.
fs::path makeDeployment(const std::string& name, const std::string& templates) {
    fs::path d = fs::temp_directory_path() / ("qv-app-test-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    write(d / "config.toml", "TemplateLocation = \"" + d.string() + "\"\nAPIHost = \"127.0.0.1:9\"\n");
    if (!templates.empty()) write(d / "web/templates/views/site.gohtml", templates);
    return d;
}

// The home view calls two functions from the function table and reads the navigation links and the
// catalogue, so a missing piece of the assembly shows up in the body.
const char* kTemplates =
    R"({{define "views/Pokemons.gohtml"}}home {{GetCurrentYear}} {{GetNextPagePokemons .Data.Count}} )"
    R"({{range .NavigationLinks}}[{{.Title}} {{.Link}}]{{end}} {{len .Data.PokemonMap}}{{end}})"
    R"({{define "views/PaginationPokemons.gohtml"}}page {{.Data.Count}}<a href="{{.Data.Next}}">{{end}})";

// Runs one GET through the engine with a fake exchange, so no listening server is involved and the
// supplied server's handler is not touched.
httpserver::Response serve(web::Engine& engine, const std::string& target) {
    FakeExchange ex(httpserver::Request{http::verb::get, target, 11});
    ex.ServeWith(engine);
    return ex.out;
}

}  // namespace

TEST(Setup, CompletesTheCallersRecordAndKeepsASuppliedServer) {
    fs::path d = makeDeployment("keep", kTemplates);
    infrastructure::ConfigSetup("config.toml", d.string());

    httpserver::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.threads = 1;
    // The engine's routes are not expected to give status 418 or this body, so together they show
    // which handler answered.
    auto own = std::make_shared<httpserver::Server>(opts, [](httpserver::Exchange& ex) -> asio::awaitable<void> {
        httpserver::Response res{static_cast<http::status>(418), 11};
        res.body() = "own handler";
        auto send = ex.Send(res);
        co_await std::move(send);
    });
    app::ApplicationState st;
    // Only the server is filled in; Handler and Config stay null so that the call has to complete
    // them in this same record.
    st.HTTPServer = own;
    std::shared_ptr<app::ApplicationServer> server;
    ASSERT_EQ(app::NewApplicationServer(server, &st), "");

    ASSERT_TRUE(st.Handler && st.Config);
    EXPECT_EQ(st.HTTPServer, own);
    // These compare pointers: the returned server and the caller's record must share the same
    // objects, not hold equal copies.
    EXPECT_EQ(server->State.HTTPServer, own);
    EXPECT_EQ(server->State.Handler, st.Handler);
    EXPECT_EQ(server->State.Config, st.Config);
    EXPECT_EQ(st.Config->TemplateLocation, d.string());

    // The engine has the routes and the function table...
    auto home = serve(*st.Handler, "/?x=1");
    EXPECT_EQ(home.result_int(), 200);
    // The dead API host leaves Count at 0, for which GetNextPagePokemons gives 10, and leaves the
    // map empty, hence the final 0.
    EXPECT_EQ(home.body(), "home " + infrastructure::GetCurrentYear() +
                               " 10 [All Pokemons /][With Pagination /pagination] 0");
    // A slug naming another host still gives a normal page, with a count of 0 and an empty next
    // link.
    auto page = serve(*st.Handler, "/pagination?slug=https://evil.example/api/v2/pokemon");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page.body(), "page 0<a href=\"\">");
    // The value is decoded to "a b/c" and encoded again for the redirect, so the blank becomes "+"
    // and the slash "%2F".
    auto form = serve(*st.Handler, "/form/send-pagination?url=a%20b/c");
    EXPECT_EQ(form.result_int(), 302);
    EXPECT_EQ(form[http::field::location], "/pagination/?slug=a+b%2Fc");
    // "%zz" is not a valid percent escape, so no slug can be formed and the redirect goes to the
    // home page.
    EXPECT_EQ(serve(*st.Handler, "/form/send-pagination?url=%zz")[http::field::location], "/");

    // ...but the supplied server still answers with its own handler.
    std::thread t([&] { EXPECT_EQ(own->ListenAndServe(), ""); });
    // The port is chosen by the system and reads as 0 until the other thread is listening. The
    // wait is limited to 500 × 5 ms, about 2.5 seconds.
    for (int i = 0; i < 500 && own->port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(own->port(), 0);
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), own->port()});
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 418);
    EXPECT_EQ(res.body(), "own handler");
    // The join below returns only after ListenAndServe has ended, so the server must be shut down
    // first.
    EXPECT_EQ(own->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)), "");
    t.join();
    fs::remove_all(d);
}

TEST(Setup, ABadTemplateSetIsTheStartsError) {
    struct Case {
        std::string name, templates, error;
    } cases[] = {
        {"none", "", "html/template: no files named in call to ParseFiles"},
        {"parse", "{{define \"views/Pokemons.gohtml\"}}\n{{Nope}}{{end}}",
         "template: site.gohtml:2: function \"Nope\" not defined"},
    };
    for (const auto& c : cases) {
        // Each case has a folder of its own, so templates from one cannot be picked up by the
        // other.
        fs::path d = makeDeployment(c.name, c.templates);
        infrastructure::ConfigSetup("config.toml", d.string());
        httpserver::ServerOptions opts;
        opts.address = "127.0.0.1:0";
        opts.threads = 1;
        app::ApplicationState st;
        st.Handler = std::make_shared<web::Engine>();
        st.HTTPServer = std::make_shared<httpserver::Server>(opts, [](httpserver::Exchange&) -> asio::awaitable<void> {
            co_return;
        });
        std::shared_ptr<app::ApplicationServer> server;
        EXPECT_EQ(app::NewApplicationServer(server, &st), c.error) << c.name;
        // An error does not leave the pointer null: the caller still receives the partly built
        // server, only without Templates.
        ASSERT_TRUE(server) << c.name;  // what was built, held by the caller
        EXPECT_FALSE(server->Templates) << c.name;
        fs::remove_all(d);
    }
}
