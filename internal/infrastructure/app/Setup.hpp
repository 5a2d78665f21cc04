// Assembly of the web application: the HTTP server, the web engine and the
// configuration record, made once at start and kept until the process ends.
//
//   std::shared_ptr<quorvane::app::ApplicationServer> app;
//   std::string err = quorvane::app::NewApplicationServer(app); // reads config.toml,
//   if (!err.empty()) qvlog::Fatal(err);                // loads the templates,
//   app->State.HTTPServer->ListenAndServe();            // fetches the catalogue
//
// Errors: a call that can fail returns its error as text, "" on success; the
// texts are the fatal lines the process ends with (main writes them).
//
// NewApplicationServer(out, userOptions):
//   1. userOptions absent: a record of its own, else the caller's record,
//      completed in place (the caller then refers to the same objects);
//   2. no Handler: production mode on, a new engine (access log, recovery);
//   3. no HTTPServer: a server on ":8080" (read/write/idle time-outs 10/30/100
//      s, 1 MiB head limit) whose handler is that engine, and which writes
//      "Listening on :8080 with N Pokémon, S.SS s after start" to the system
//      log once it listens; a supplied server keeps its own handler;
//   4. no Config: TemplateLocation from GetConfig (its error returned),
//      else the named file read if it was not (LoadConfig); the API host
//      from the configuration's APIHost;
//   5. registerHandlers: the templates (every path ending in ".gohtml" met in
//      the walk of TemplateLocation + "/web/templates", parsed in walk order
//      with templateFunctionMap; any failure is returned), then the routes
//      "/", "/pagination", "/form/send-pagination" in that order; building
//      the first fetches the whole catalogue before it returns.
// It returns "" only when all of that is done; at the first failure it
// returns its text, `out` holding what was built so far (to be kept until the
// process ends: a started listener may be among it).
//
// The operator's side (Operations.hpp): the server made here serves through
// `Sites`, the site switch, whose first site is the engine above. When the
// configuration names an AdminAddress, the operator's listener (/healthz,
// /readyz, /metrics) starts before the templates are loaded, so that it
// answers during the start-up fetch; an address that cannot be listened on
// is an error returned. Once listening, systemd is told READY=1.
//
//   app->StartOperations();           // main, after assembly: healing, and
//   app->Ops->RequestReload();        // reloads from then on (SIGHUP)
//   app->Reload();                    // on the operations thread: config.toml,
//                                     // templates and catalogue read again; the
//                                     // new site replaces the old when all of it
//                                     // succeeded (""), else the old site serves
//                                     // on and the text says why
//   app->RefetchCatalogue();          // the catalogue alone, with the current
//                                     // templates (an empty one heals); "" or why
// Both swap only a complete catalogue: at least one Pokémon, and no details
// request that failed (its record would sit under the empty name).
#pragma once

#include "admin/listener.hpp"
#include "http/server.hpp"
#include "internal/infrastructure/Config.hpp"
#include "internal/infrastructure/app/Operations.hpp"
#include "tmpl/program.hpp"
#include "web/engine.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace quorvane::app {

struct ApplicationState {
    std::shared_ptr<httpserver::Server> HTTPServer;
    std::shared_ptr<web::Engine> Handler;  // the web engine
    std::shared_ptr<infrastructure::ApplicationEnvironment> Config;
};

struct ApplicationServer {
    ApplicationState State;

    // Loads the template set into the engine and registers the routes; the
    // template set's error or "".
    [[nodiscard]] std::string registerHandlers();

    // The handler builders of the three routes (the handlers themselves are
    // in SiteHandlers.hpp). pageHandler fetches the whole catalogue before it
    // returns and sets CatalogueSize; the other two do no work of their own.
    web::HandlerFunc pageHandler();
    web::HandlerFunc paginationPageHandler();
    web::HandlerFunc slugSendPaginationRequestHandler();

    // The number of Pokémon the whole-catalogue fetch gave, set by
    // pageHandler; the listening line of the server made here reports it.
    std::shared_ptr<std::atomic<std::size_t>> CatalogueSize = std::make_shared<std::atomic<std::size_t>>(0);

    // The template set registerHandlers loaded.
    std::shared_ptr<const tmpl::html::Set> Templates;
    // The site port 8080 serves, readiness and metrics, and the operator's
    // listener when AdminAddress is set.
    std::shared_ptr<SiteSwitch> Sites;
    std::shared_ptr<Operations> Ops;
    std::shared_ptr<admin::Listener> Admin;

    void StartOperations();
    std::string Reload();
    std::string RefetchCatalogue();

private:
    // The site's routes in their order, "/" served by `home`.
    void registerRoutes(web::Engine& engine, web::HandlerFunc home);
};

[[nodiscard]] std::string NewApplicationServer(std::shared_ptr<ApplicationServer>& out,
                                               ApplicationState* userOptions = nullptr);

// The functions the templates may call: GetCurrentYear, GetPrevPagePokemons,
// GetNextPagePokemons. Built before main runs; never changed.
extern const tmpl::FuncMap templateFunctionMap;

}  // namespace quorvane::app
