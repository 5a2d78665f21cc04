// Assembly of the web application: the HTTP server, the web engine and the
// configuration record, made once at start and kept until the process ends.
//
//   auto app = quorvane::app::NewApplicationServer();   // reads the config
//   app->State.HTTPServer->ListenAndServe();
#pragma once

#include "http/server.hpp"
#include "internal/infrastructure/Config.hpp"

#include <memory>

namespace quorvane::app {

struct ApplicationState {
    std::shared_ptr<httpserver::Server> HTTPServer;
    std::shared_ptr<void> Handler;  // the web engine
    std::shared_ptr<infrastructure::ApplicationEnvironment> Config;
};

struct ApplicationServer {
    ApplicationState State;
};

// Completes `userOptions` in place (absent members get their defaults: a
// server on ":8080" with time-outs 10/30/100 s, the configuration from
// GetConfig) and returns a server whose State refers to the same objects.
std::shared_ptr<ApplicationServer> NewApplicationServer(ApplicationState* userOptions = nullptr);

}  // namespace quorvane::app
