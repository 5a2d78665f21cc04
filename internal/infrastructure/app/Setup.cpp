/*
 * Assembles the web application: it fills whatever the caller left out of the application state,
 * then loads the page templates and registers the routes. The order matters, because the HTTP
 * server is built from the engine's handler, and the API host is set before the handlers are made.
 * Templates reach the page helpers through a function table built once at static initialization.
 * Configuration, template loading and HTTP server construction each end in a fatal line when they
 * fail.
 */
#include "internal/infrastructure/app/Setup.hpp"

#include "internal/domain/quorvane/Provider.hpp"
#include "internal/infrastructure/TemplateUtils.hpp"
#include "log/log.hpp"
#include "tmpl/html/set.hpp"
#include "tmpl/load.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace quorvane::app {

namespace {

using tmpl::CallContext;
using tmpl::Function;
using tmpl::Value;

Value currentYear(const Function&, std::span<const Value>, CallContext& cx) {
    return tmpl::make_string(cx.keep(infrastructure::GetCurrentYear()));
}

// args[0] is read unchecked; the one int64 parameter declared for this name in makeFunctionMap is
// what it relies on.
Value prevPage(const Function&, std::span<const Value> args, CallContext&) {
    return tmpl::make_int64(infrastructure::GetPrevPagePokemons(args[0].i));
}

Value nextPage(const Function&, std::span<const Value> args, CallContext&) {
    return tmpl::make_int64(infrastructure::GetNextPagePokemons(args[0].i));
}

tmpl::FuncMap makeFunctionMap() {
    tmpl::FuncMap m;
    m["GetCurrentYear"] = Function{{}, false, currentYear};
    m["GetPrevPagePokemons"] = Function{{tmpl::type_int64()}, false, prevPage};
    m["GetNextPagePokemons"] = Function{{tmpl::type_int64()}, false, nextPage};
    return m;
}

}  // namespace

const tmpl::FuncMap templateFunctionMap = makeFunctionMap();

// Defaults are written through st, so a caller passing userOptions finds its own object completed
// afterwards; with null they go into a local state. Members already set are kept, and production
// mode is switched on only when the engine is created here.
std::shared_ptr<ApplicationServer> NewApplicationServer(ApplicationState* userOptions) {
    const auto started = std::chrono::steady_clock::now();
    ApplicationState own;
    ApplicationState& st = userOptions ? *userOptions : own;
    auto server = std::make_shared<ApplicationServer>();
    // The listening callback shares this counter instead of the server, which would otherwise be
    // held by a callback given to its own HTTPServer. The count is loaded when the callback runs,
    // not now.
    const std::shared_ptr<std::atomic<std::size_t>> held = server->CatalogueSize;
    if (!st.Handler) {
        web::SetProductionMode(true);
        st.Handler = std::make_shared<web::Engine>();
    }
    if (!st.HTTPServer) {
        httpserver::ServerOptions opts;
        opts.address = ":8080";
        opts.read_timeout = std::chrono::seconds(10);
        opts.write_timeout = std::chrono::seconds(30);
        opts.idle_timeout = std::chrono::seconds(100);
        opts.max_header_bytes = 1 << 20;
        // The operator's sign that start-up is over.
        opts.on_listening = [started, held](const std::string& address, unsigned short) {
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.2f", took.count());
            qvlog::Print("Listening on " + address + " with " + std::to_string(held->load()) + " Pokémon, " +
                         secs + " s after start");
        };
        // Its threads' event loops need descriptors: too few is a fatal line.
        try {
            st.HTTPServer = std::make_shared<httpserver::Server>(opts, st.Handler->Handler());
        } catch (const std::exception& e) {
            qvlog::Fatal(e.what());
        }
    }
    // A supplied Config skips GetConfig; GetAPIHost below then reads the file itself if one was
    // named and not yet read.
    if (!st.Config) {
        st.Config = std::make_shared<infrastructure::ApplicationEnvironment>(
            infrastructure::ApplicationEnvironment{infrastructure::GetConfig()});
    }
    // Every API URL, and the check of a pagination slug, use this host.
    SetAPIHost(infrastructure::GetAPIHost());

    // Copied only once every default is in place, since registerHandlers works from State.Config
    // and State.Handler.
    server->State = st;
    server->registerHandlers();
    return server;
}

void ApplicationServer::registerHandlers() {
    // Joined as text, not cleaned: "" gives "/web/templates", "site/" gives
    // "site//web/templates".
    const std::string root = State.Config->TemplateLocation + "/web/templates";
    std::vector<std::string> files = tmpl::walk_template_files(root, ".gohtml");

    // The function table is the set's before anything is parsed: names in the
    // templates resolve while parsing.
    auto set = std::make_shared<tmpl::html::Set>(templateFunctionMap);
    std::string err;
    if (!set->load_files(files, &err)) qvlog::Fatal(err);
    State.Handler->SetTemplates(set);

    // The whole-catalogue fetch can take long (up to the client's 30 s).
    qvlog::Print("Fetching the whole catalogue from " + WholeCatalogueURL() + "..");
    State.Handler->GET("/", pageHandler());
    State.Handler->GET("/pagination", paginationPageHandler());
    State.Handler->GET("/form/send-pagination", slugSendPaginationRequestHandler());
}

}  // namespace quorvane::app
