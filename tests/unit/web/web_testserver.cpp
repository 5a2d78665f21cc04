// A small server on the web engine for black-box tests and the benchmark.
//   web_testserver PORT [HOST]      (HOST empty: every local address)
// Routes (GET): "/", "/pagination" (echoes the first "slug"),
// "/form/send-pagination" (the stepping redirect), "/fail" (throws),
// "/large" (a 64 MiB answer), "/render" (a small rendered page),
// "/render-missing" (a template name the set lacks). "/render" comes from a
// real template of the HTML set.
// Ends on SIGINT or SIGTERM with a graceful shutdown.
#include "web/engine.hpp"

#include "bind_or_home.hpp"
#include "log/log.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tmpl/html/set.hpp"

namespace {

using web::asio::awaitable;

// Render views its data until the awaitable ends: the data of pages that
// need none lives as long as the program.
const tmpl::Value kNoData{};

// A small page from a real template of the HTML set, with data.
constexpr std::string_view kSmallTemplate =
    "{{define \"small\"}}<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
    "<title>{{.title}}</title></head>\n<body>\n<nav>{{range $i, $l := .links}}{{if $i}} {{end}}"
    "<a href=\"{{$l.href}}\">{{$l.text}}</a>{{end}}</nav>\n<ul>\n{{range .items}}"
    "  <li><a href=\"/pagination?slug={{.name}}\">{{.label}}</a> weight {{.weight}} height {{.height}}</li>\n"
    "{{end}}</ul>\n<footer>{{.year}}</footer>\n</body>\n</html>\n{{end}}";

tmpl::Json page_data() {
    using J = tmpl::Json;
    auto str = [](std::string s) { J j; j.t = J::T::String; j.s = std::move(s); return j; };
    auto num = [](std::int64_t i) { J j; j.t = J::T::Int; j.i = i; return j; };
    J d;
    d.t = J::T::Object;
    d.o["title"] = str("List");
    d.o["year"] = num(2026);
    J links;
    links.t = J::T::Array;
    for (auto [h, t] : {std::pair{"/", "Home"}, std::pair{"/pagination", "Pages"}}) {
        J l;
        l.t = J::T::Object;
        l.o["href"] = str(h);
        l.o["text"] = str(t);
        links.a.push_back(l);
    }
    d.o["links"] = links;
    J items;
    items.t = J::T::Array;
    for (int i = 0; i < 8; ++i) {
        J it;
        it.t = J::T::Object;
        it.o["name"] = str("item" + std::to_string(i));
        it.o["label"] = str("item " + std::to_string(i));
        it.o["weight"] = num(60);
        it.o["height"] = num(7);
        items.a.push_back(it);
    }
    d.o["items"] = items;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        qvlog::Print("usage: web_testserver PORT [HOST]");
        return 2;
    }
    web::SetProductionMode();
    web::Engine engine;
    auto tset = std::make_shared<tmpl::html::Set>();
    if (std::string perr = tset->add_text("small.gohtml", kSmallTemplate); !perr.empty()) qvlog::Fatal(perr);
    engine.SetTemplates(tset);
    static const tmpl::Json data = page_data();
    static const tmpl::Value page = tmpl::make_json(data);
    // Each awaitable is made in a statement of its own, then awaited.
    engine.GET("/", [](web::Context& c) -> awaitable<void> {
        auto data = c.Data(200, "text/html", "home");
        co_await std::move(data);
    });
    engine.GET("/pagination", [](web::Context& c) -> awaitable<void> {
        auto data = c.Data(200, "text/plain", "slug=" + std::string(web::FirstValue(c.Query(), "slug")));
        co_await std::move(data);
    });
    engine.GET("/form/send-pagination", [](web::Context& c) -> awaitable<void> {
        web::Values form;
        auto bind = BindOrGoHome(c, form);
        if (!co_await std::move(bind)) co_return;
        auto redirect = c.Redirect(302, "/pagination/?slug=" + web::QueryEscape(web::FirstValue(form, "url")));
        co_await std::move(redirect);
    });
    engine.GET("/fail", [](web::Context&) -> awaitable<void> {
        throw std::runtime_error("handler failed on purpose");
        co_return;
    });
    engine.GET("/large", [](web::Context& c) -> awaitable<void> {
        auto data = c.Data(200, "text/plain", std::string(64u << 20, 'x'));
        co_await std::move(data);
    });
    engine.GET("/render", [](web::Context& c) -> awaitable<void> {
        auto render = c.Render(200, "small", page);
        co_await std::move(render);
    });
    engine.GET("/render-missing", [](web::Context& c) -> awaitable<void> {
        auto render = c.Render(200, "nope", kNoData);
        co_await std::move(render);
    });

    httpserver::ServerOptions opts;
    opts.address = (argc > 2 ? std::string(argv[2]) : std::string()) + ":" + argv[1];
    if (const char* t = std::getenv("WEB_TESTSERVER_THREADS")) opts.threads = static_cast<unsigned>(std::atoi(t));
    httpserver::Server srv(opts, engine.AsHandler());

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    std::thread serving([&] {
        if (std::string err = srv.ListenAndServe(); !err.empty()) qvlog::Fatal("web_testserver: " + err);
    });
    int sig = 0;
    sigwait(&set, &sig);
    std::string err = srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    if (!err.empty()) qvlog::Fatal("web_testserver: shutdown: " + err);
    return 0;
}
