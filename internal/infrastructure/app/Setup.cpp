#include "internal/infrastructure/app/Setup.hpp"

namespace quorvane::app {

namespace {

namespace http = boost::beast::http;

// Until the web engine is assembled every request gets the plain not-found.
boost::asio::awaitable<void> NotFound(httpserver::Exchange& ex) {
    httpserver::Response res{http::status::not_found, ex.request().version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "404 page not found";
    co_await ex.Send(res);
}

}  // namespace

std::shared_ptr<ApplicationServer> NewApplicationServer(ApplicationState* userOptions) {
    ApplicationState local;
    ApplicationState& st = userOptions ? *userOptions : local;
    if (!st.HTTPServer) {
        httpserver::ServerOptions opts;
        opts.address = ":8080";
        opts.read_timeout = std::chrono::seconds(10);
        opts.write_timeout = std::chrono::seconds(30);
        opts.idle_timeout = std::chrono::seconds(100);
        st.HTTPServer = std::make_shared<httpserver::Server>(opts, NotFound);
    }
    if (!st.Config) {
        st.Config = std::make_shared<infrastructure::ApplicationEnvironment>(
            infrastructure::ApplicationEnvironment{infrastructure::GetConfig()});
    }
    auto server = std::make_shared<ApplicationServer>();
    server->State = st;
    return server;
}

}  // namespace quorvane::app
