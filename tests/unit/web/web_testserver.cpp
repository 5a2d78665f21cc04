// A small server on the web engine for black-box tests and the benchmark.
//   web_testserver PORT [HOST]      (HOST empty: every local address)
// Routes (GET): "/", "/pagination" (echoes the first "slug"),
// "/form/send-pagination" (the stepping redirect), "/fail" (throws),
// "/large" (a 64 MiB answer), "/render" (a small rendered page),
// "/render-missing" (a template name the set lacks).
// Ends on SIGINT or SIGTERM with a graceful shutdown.
#include "web/engine.hpp"

#include "log/log.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "gotemplate/value.hpp"

namespace {

using web::asio::awaitable;

// A fixed small page standing in for a rendered template.
class SmallPage : public web::Templates {
public:
    bool Execute(std::string_view name, const gotemplate::Value&, std::string& out,
                 std::string* err) const override {
        if (name != "small") {
            *err = "html/template: \"" + std::string(name) + "\" is undefined";
            return false;
        }
        out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>List</title></head>\n"
               "<body>\n<nav><a href=\"/\">Home</a> <a href=\"/pagination\">Pages</a></nav>\n<ul>\n";
        for (int i = 0; i < 8; ++i)
            out += "  <li><a href=\"/pagination?slug=item" + std::to_string(i) + "\">item " +
                   std::to_string(i) + "</a> weight 60 height 7</li>\n";
        out += "</ul>\n<footer>2026</footer>\n</body>\n</html>\n";
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        qvlog::Print("usage: web_testserver PORT [HOST]");
        return 2;
    }
    web::SetProductionMode();
    web::Engine engine;
    engine.SetTemplates(std::make_shared<SmallPage>());
    engine.GET("/", [](web::Context& c) -> awaitable<void> { co_await c.Data(200, "text/html", "home"); });
    engine.GET("/pagination", [](web::Context& c) -> awaitable<void> {
        co_await c.Data(200, "text/plain", "slug=" + std::string(web::FirstValue(c.Query(), "slug")));
    });
    engine.GET("/form/send-pagination", [](web::Context& c) -> awaitable<void> {
        web::Values form;
        if (!c.BindForm(form)) {
            co_await c.Redirect(302, "/");
            co_return;
        }
        co_await c.Redirect(302, "/pagination/?slug=" + web::QueryEscape(web::FirstValue(form, "url")));
    });
    engine.GET("/fail", [](web::Context&) -> awaitable<void> {
        throw std::runtime_error("handler failed on purpose");
        co_return;
    });
    engine.GET("/large", [](web::Context& c) -> awaitable<void> {
        co_await c.Data(200, "text/plain", std::string(64u << 20, 'x'));
    });
    engine.GET("/render", [](web::Context& c) -> awaitable<void> {
        co_await c.Render(200, "small", gotemplate::Value{});
    });
    engine.GET("/render-missing", [](web::Context& c) -> awaitable<void> {
        co_await c.Render(200, "nope", gotemplate::Value{});
    });

    httpserver::ServerOptions opts;
    opts.address = (argc > 2 ? std::string(argv[2]) : std::string()) + ":" + argv[1];
    if (const char* t = std::getenv("WEB_TESTSERVER_THREADS")) opts.threads = static_cast<unsigned>(std::atoi(t));
    httpserver::Server srv(opts, engine.Handler());

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    std::thread serving([&] {
        auto r = srv.ListenAndServe();
        if (!r.closed) qvlog::Fatal("web_testserver: " + r.error);
    });
    int sig = 0;
    sigwait(&set, &sig);
    std::string err = srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    if (!err.empty()) qvlog::Fatal("web_testserver: shutdown: " + err);
    return 0;
}
