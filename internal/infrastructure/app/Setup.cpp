#include "internal/infrastructure/app/Setup.hpp"

#include "admin/notify.hpp"
#include "internal/domain/quorvane/Provider.hpp"
#include "internal/infrastructure/TemplateUtils.hpp"
#include "internal/infrastructure/app/SiteHandlers.hpp"
#include "log/log.hpp"
#include "tmpl/function.hpp"
#include "tmpl/html/set.hpp"
#include "tmpl/load.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <string>

namespace quorvane::app {

namespace {

tmpl::FuncMap makeFunctionMap() {
    tmpl::FuncMap m;
    m["GetCurrentYear"] = tmpl::make_function<infrastructure::GetCurrentYear>();
    m["GetPrevPagePokemons"] = tmpl::make_function<infrastructure::GetPrevPagePokemons>();
    m["GetNextPagePokemons"] = tmpl::make_function<infrastructure::GetNextPagePokemons>();
    return m;
}

}  // namespace

const tmpl::FuncMap templateFunctionMap = makeFunctionMap();

std::string NewApplicationServer(std::shared_ptr<ApplicationServer>& out, ApplicationState* userOptions) {
    const auto started = std::chrono::steady_clock::now();
    ApplicationState own;
    ApplicationState& st = userOptions ? *userOptions : own;
    auto server = std::make_shared<ApplicationServer>();
    // Given out at once: on a failure the caller holds what was built (a
    // started listener among it) while it writes the error and ends.
    out = server;
    const std::shared_ptr<std::atomic<std::size_t>> held = server->CatalogueSize;
    if (!st.Handler) {
        web::SetProductionMode(true);
        st.Handler = std::make_shared<web::Engine>();
    }
    server->Sites = std::make_shared<SiteSwitch>(std::make_shared<const Site>(Site{st.Handler, nullptr, 0}));
    server->Ops = std::make_shared<Operations>(server->Sites);
    const std::shared_ptr<Operations> ops = server->Ops;
    if (!st.HTTPServer) {
        httpserver::ServerOptions opts;
        opts.address = ":8080";
        opts.read_timeout = std::chrono::seconds(10);
        opts.write_timeout = std::chrono::seconds(30);
        opts.idle_timeout = std::chrono::seconds(100);
        opts.max_header_bytes = 1 << 20;
        // The operator's sign that start-up is over.
        opts.on_listening = [started, held, ops](const std::string& address, unsigned short) {
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.2f", took.count());
            qvlog::Print("Listening on " + address + " with " + std::to_string(held->load()) + " Pokémon, " +
                         secs + " s after start");
            ops->SetListening();
            admin::Notify("READY=1\nSTATUS=Serving " + std::to_string(held->load()) + " Pokémon");
        };
        // Its threads' event loops need descriptors: too few is an error.
        st.HTTPServer = std::make_shared<httpserver::Server>(opts, server->Sites->AsHandler());
        if (const std::string& err = st.HTTPServer->start_error(); !err.empty()) return err;
    }
    {
        // Weak: the server's own options hold `ops`.
        std::weak_ptr<httpserver::Server> weak = st.HTTPServer;
        ops->SetConnectionCount([weak]() -> std::size_t {
            std::shared_ptr<httpserver::Server> s = weak.lock();
            return s ? s->open_connections() : 0;
        });
    }
    if (!st.Config) {
        std::string location;
        if (std::string err = infrastructure::GetConfig(location); !err.empty()) return err;
        st.Config = std::make_shared<infrastructure::ApplicationEnvironment>(
            infrastructure::ApplicationEnvironment{std::move(location)});
    } else if (std::string err = infrastructure::LoadConfig(); !err.empty()) {
        return err;  // the keys below come from the file all the same
    }
    // Every API URL, and the check of a pagination slug, use this host.
    SetAPIHost(infrastructure::GetAPIHost());

    if (std::string address = infrastructure::GetAdminAddress(); !address.empty()) {
        admin::Probes probes;
        probes.not_ready = [ops] { return ops->NotReady(); };
        probes.metrics = [ops](admin::Exposition& out) { ops->WriteMetrics(out); };
        server->Admin = std::make_shared<admin::Listener>(address, std::move(probes));
        if (std::string err = server->Admin->Start(); !err.empty()) return err;
    }

    server->State = st;
    if (std::string err = server->registerHandlers(); !err.empty()) return err;
    server->Sites->Replace(std::make_shared<const Site>(Site{st.Handler, server->Templates, held->load()}));
    ops->SetAssembled();
    return {};
}

std::string ApplicationServer::registerHandlers() {
    // Joined as text, not cleaned: "" gives "/web/templates", "site/" gives
    // "site//web/templates".
    const std::string root = State.Config->TemplateLocation + "/web/templates";
    std::vector<std::string> files = tmpl::walk_template_files(root, ".gohtml");

    // The function table is the set's before anything is parsed: names in the
    // templates resolve while parsing.
    auto set = std::make_shared<tmpl::html::Set>(templateFunctionMap);
    if (std::string err = set->load_files(files); !err.empty()) return err;
    State.Handler->SetTemplates(set);
    Templates = set;

    // The whole-catalogue fetch can take long (up to the client's 30 s).
    qvlog::Print("Fetching the whole catalogue from " + WholeCatalogueURL() + "..");
    registerRoutes(*State.Handler, pageHandler());
    return {};
}

web::HandlerFunc ApplicationServer::pageHandler() {
    // Fetched once, on the main line before the server listens; every request
    // shows this same record.
    auto catalogue = std::make_shared<const Pokemons>(GetPokemonsBlocking(WholeCatalogueURL()));
    CatalogueSize->store(catalogue->PokemonMap.size());
    return homePageHandler(std::move(catalogue));
}

web::HandlerFunc ApplicationServer::paginationPageHandler() { return paginationHandler(); }

web::HandlerFunc ApplicationServer::slugSendPaginationRequestHandler() { return sendPaginationHandler(); }

void ApplicationServer::registerRoutes(web::Engine& engine, web::HandlerFunc home) {
    engine.GET("/", std::move(home));
    engine.GET("/pagination", paginationPageHandler());
    engine.GET("/form/send-pagination", slugSendPaginationRequestHandler());
}

namespace {

// The whole catalogue, fetched on an event loop that the calling thread runs
// itself: no threads of the fetch's own are made for each attempt (their
// stacks and heaps would stay resident), and the decoding pool is the one
// every fetch shares.
Pokemons fetchWholeCatalogue() {
    boost::asio::io_context io;
    Pokemons out;
    auto call = GetPokemons(WholeCatalogueURL());
    boost::asio::co_spawn(io, std::move(call), [&out](std::exception_ptr failed, Pokemons got) {
        if (!failed) out = std::move(got);
    });
    io.run();
    // The bodies are gone; give their heap back to the system.
    ::malloc_trim(0);
    return out;
}

// Why `c` may not replace a catalogue, or "" when it is complete.
std::string incomplete(const Pokemons& c) {
    if (c.PokemonMap.empty()) return "the whole-catalogue fetch brought no Pokémon";
    if (c.PokemonMap.count("")) return "the details of some Pokémon could not be fetched";
    return {};
}

}  // namespace

std::string ApplicationServer::Reload() {
    infrastructure::Settings now;
    if (std::string err = infrastructure::ReadSettingsAgain(now); !err.empty()) return "config file: " + err;
    const std::string root = now.TemplateLocation + "/web/templates";
    std::vector<std::string> files = tmpl::walk_template_files(root, ".gohtml");
    auto set = std::make_shared<tmpl::html::Set>(templateFunctionMap);
    if (std::string err = set->load_files(files); !err.empty()) return err;

    auto catalogue = std::make_shared<const Pokemons>(fetchWholeCatalogue());
    if (std::string why = incomplete(*catalogue); !why.empty()) return why;

    auto engine = std::make_shared<web::Engine>();
    engine->SetTemplates(set);
    registerRoutes(*engine, homePageHandler(catalogue));
    const std::size_t count = catalogue->PokemonMap.size();
    Sites->Replace(std::make_shared<const Site>(Site{engine, set, count}));
    CatalogueSize->store(count);

    std::string line = "Reloaded: " + std::to_string(files.size()) + " template files under " + root + ", " +
                       std::to_string(count) + " Pokémon";
    // These two are taken once, at start.
    if (now.APIHost != APIHost()) line += "; APIHost changed, it takes effect at the next start";
    if (now.AdminAddress != infrastructure::GetAdminAddress())
        line += "; AdminAddress changed, it takes effect at the next start";
    qvlog::Print(line);
    return {};
}

std::string ApplicationServer::RefetchCatalogue() {
    std::shared_ptr<const Site> current = Sites->Current();
    auto catalogue = std::make_shared<const Pokemons>(fetchWholeCatalogue());
    if (std::string why = incomplete(*catalogue); !why.empty()) return why;
    auto engine = std::make_shared<web::Engine>();
    engine->SetTemplates(current->templates);
    registerRoutes(*engine, homePageHandler(catalogue));
    const std::size_t count = catalogue->PokemonMap.size();
    Sites->Replace(std::make_shared<const Site>(Site{engine, current->templates, count}));
    CatalogueSize->store(count);
    qvlog::Print("Fetched the whole catalogue again: " + std::to_string(count) + " Pokémon");
    return {};
}

void ApplicationServer::StartOperations() {
    Ops->Start([this] { return Reload(); }, [this] { return RefetchCatalogue(); }, CatalogueSize->load() == 0);
}

}  // namespace quorvane::app
