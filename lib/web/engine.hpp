// web/engine.hpp: the web engine on top of httpserver: routes, the request
// context, the access log and the recovery.
//
//   web::SetProductionMode();
//   auto engine = std::make_shared<web::Engine>();
//   engine->SetTemplates(set);                 // an immutable template set
//   engine->GET("/", [](web::Context& c) -> asio::awaitable<void> {
//       auto render = c.Render(200, "views/Page.gohtml", data);
//       co_await std::move(render);              // each awaitable in a statement of its own
//   });
//   httpserver::Server srv(opts, engine->AsHandler());
// Render, Redirect, Data and SendKept build the answer when they are called,
// from what they are given, and return an awaitable that only sends it; it
// refers to nothing but the Context, so their arguments may be temporaries
// of the statement that makes it.
//
// Errors: inside a handler a failure throws (web::Failure, or whatever the
// handler's own code throws); the engine's recovery catches it and answers
// 500, so nothing throws out of AsHandler() into the server.
//
// Routing (every request the HTTP server hands over):
// - GET routes match the decoded path byte for byte (letter case kept, no
//   cleaning); other methods have no routes and no 405 is ever given.
// - A GET whose path is not "/" and ends in "/" while a route exists without
//   that "/" gets 301 to the route (trailing-slash redirect), before any
//   middleware: no access-log line. "X-Forwarded-Prefix" is put in front when
//   its cleaned value starts with "/" and holds only letters, digits and
//   "/-_."; the target is cleaned, escaped as a URL path, and the raw query
//   follows byte for byte when the request had one.
// - Everything else gets 404, Content-Type "text/plain", "404 page not found",
//   through the access log and the recovery.
//
// Answers a handler can give besides Render, Redirect and Data:
// - Render(..., Compression::Fast): gzip at a fast level when the request's
//   Accept-Encoding prefers it (bodies under 1 KiB stay as they are), with
//   Vary: Accept-Encoding; 406 when the request refuses every coding.
// - SendKept(version): a page kept in memory (web/kept.hpp) sent from its
//   shared buffer, in the form Accept-Encoding chooses among those ready
//   (br, gzip, identity), with its ETag, Vary: Accept-Encoding and
//   Cache-Control: no-cache; 304 with no body when If-None-Match matches the
//   chosen form's tag; 406 when every form is refused.
//
// Every route runs access log -> recovery -> handler (RunChain; the lines
// both write are pure functions in web/pipeline.hpp).
// - Counts: after its access line, each chain counts its request by route
//   (the not-found answer as "other"), status, duration and body bytes
//   (web/request_stats.hpp), for the operator's metrics.
// - Access log: one line on stdout per request (one write) after the chain,
//   "[QUORVANE] 2006/01/02 - 15:04:05 | 200 |   1.5ms |  127.0.0.1 | GET  \"/p?q\""
//   with colours only when stdout was a terminal and TERM was not "dumb" when
//   the engine was made; "Error #01: ..." lines follow for recorded errors.
//   The client is the connection's peer; forwarding headers are never used.
// - Recovery: an exception below it is caught. When its text holds "broken
//   pipe" or "connection reset by peer" (any case) the broken-connection
//   block goes to stderr, nothing more is sent, and the text becomes an error
//   entry of the log line. Otherwise the failure block (text and call trace)
//   goes to stderr and, when nothing was sent yet, 500 with an empty body.
//
// Production mode (process-wide, set before making engines) writes no
// diagnostics of the engine's own; without it route registrations are listed
// on stdout.
#pragma once

#include "http/server.hpp"
#include "web/encoding.hpp"
#include "web/kept.hpp"
#include "web/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tmpl {
struct Value;
namespace html {
class Set;
}
}  // namespace tmpl

namespace web {

namespace asio = boost::asio;

// A failure raised by the engine or a handler, with the call trace taken
// where it was made.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& what);
    const std::string& Trace() const { return trace_; }

private:
    std::string trace_;
};

class Engine;
struct Caught;

// Whether Render compresses its answer.
enum class Compression { None, Fast };

// One request as a handler sees it, and the answer it builds.
class Context {
public:
    Context(const Engine& engine, httpserver::Exchange& ex);

    // ---- The request ----
    std::string_view Method() const { return method_; }
    std::string_view Target() const { return target_; }  // as received
    const std::string& Path() const { return path_; }     // decoded
    std::string_view RawQuery() const { return raw_query_; }
    bool HasQuery() const { return has_query_; }  // the target held a '?'
    // First value of a request header (case-insensitive name), "" if absent.
    std::string_view Header(std::string_view name) const;
    // The request as the server parsed it.
    const httpserver::Request& Incoming() const { return ex_.request(); }
    // Reads the next bytes of the body (see httpserver::Exchange::ReadBody):
    // 0 at its end. `into` is where the bytes go: it must outlive the co_await.
    asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer into);
    // Requested when the visitor is seen to have closed the connection while
    // the handler runs (see httpserver::Exchange::done).
    std::stop_token Done() const { return ex_.done(); }
    // The peer's IP ("127.0.0.1", "::1"; a mapped IPv4 peer dotted), "" when
    // it cannot be read.
    std::string ClientIP() const;

    // The query by the query rule, malformed pieces skipped.
    Values Query() const;
    // The form of the request: the query, then the fields of a body declared
    // as multipart/form-data, read as it arrives (web/form.hpp). Of the
    // body's fields only those named in `keep` are kept, every one when it is
    // empty; `out` is filled as the body arrives, so it must outlive the
    // co_await. False on a malformed query piece or an unreadable multipart body
    // (past Go's limits too); throws httpserver::OverBudget when the server
    // holds too many request bytes (the engine answers 503).
    asio::awaitable<bool> BindForm(Values& out, std::vector<std::string> keep = {});

    // ---- The answer ----
    // Header values go out with every CR and LF as a space (as Go's server
    // writes them), so no value can add header lines of its own.
    int Status() const { return res_.result_int(); }
    void SetStatus(int status) { res_.result(static_cast<unsigned>(status)); }
    void SetHeader(std::string_view name, std::string_view value) { res_.set(name, value); }
    // The answer being built, for what the calls above do not cover.
    httpserver::Response& Answer() { return res_; }
    // True once the answer was handed to the connection.
    bool Written() const { return ex_.sent(); }
    // Bytes of the body handed to the connection with the answer (0 before).
    std::size_t BodyBytes() const { return body_bytes_; }

    // Renders the template `name` into a buffer of the answer at once; the
    // awaitable sends it whole with Content-Type "text/html; charset=utf-8"
    // (unless set) and its length. An execution failure or a missing name
    // throws web::Failure from the call; nothing is sent then.
    asio::awaitable<void> Render(int status, std::string_view name, const tmpl::Value& data,
                                 Compression compression = Compression::None);
    // Executes the template `name` into a string of its own and returns it,
    // for a page the caller keeps; failures throw web::Failure as in Render.
    std::string Execute(std::string_view name, const tmpl::Value& data) const;
    // Sends a kept page (see above); status 200, or 304 / 406. The awaitable
    // holds the version until it is sent.
    asio::awaitable<void> SendKept(std::shared_ptr<const KeptPage::Version> page);
    // Redirect form: Location, Content-Type "text/html; charset=utf-8", and
    // for GET the one-line link body. A relative location is resolved against
    // the request path and cleaned, a trailing '/' kept. Codes 300-308, 201;
    // another throws web::Failure from the call.
    asio::awaitable<void> Redirect(int status, std::string_view location);
    // Sends status, Content-Type and body.
    asio::awaitable<void> Data(int status, std::string_view content_type, std::string body);
    // Sends the answer as it stands (status, headers, body).
    asio::awaitable<void> Send();

    // Adds an error entry to the access-log line.
    void AddError(std::string text) { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& Errors() const { return errors_; }

private:
    friend class Engine;
    void ExecuteInto(std::string_view name, const tmpl::Value& data, std::string& out) const;
    std::optional<Coding> PickCoding(std::span<const Coding> offered) const;
    asio::awaitable<void> NotAcceptable(std::span<const Coding> offered);

    const Engine& engine_;
    httpserver::Exchange& ex_;
    std::string_view method_, target_, raw_query_;
    std::string path_;
    bool has_query_ = false;
    httpserver::Response res_;
    std::string long_location_;  // a Location longer than res_'s fields hold
    std::vector<std::string> errors_;
    std::size_t body_bytes_ = 0;
};

using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;

// Process-wide mode switch; set it before making engines.
void SetProductionMode(bool on = true);
bool ProductionMode();

struct EngineOptions {
    // Colour decision: -1 = from stdout and TERM (the default), 0 = off, 1 = on.
    int color = -1;
};

class Engine {
public:
    explicit Engine(EngineOptions options = {});

    // Registers a GET route (before serving only).
    void GET(std::string path, HandlerFunc handler);
    // The template set that Render and Execute use (before serving only);
    // it renders on any number of threads at once.
    void SetTemplates(std::shared_ptr<const tmpl::html::Set> templates);
    const tmpl::html::Set* Templates() const { return templates_.get(); }
    bool Color() const { return color_; }

    // Serves one request.
    asio::awaitable<void> Serve(httpserver::Exchange& ex) const;
    // A handler for httpserver::Server; the engine must outlive the server.
    httpserver::Handler AsHandler() const;

private:
    asio::awaitable<void> RunChain(Context& c, const HandlerFunc* h) const;
    asio::awaitable<std::optional<Caught>> Recover(Context& c, const HandlerFunc* h) const;
    asio::awaitable<void> AnswerFailure(Context& c, const Caught& caught) const;
    asio::awaitable<void> RedirectTrailingSlash(Context& c) const;

    std::unordered_map<std::string, HandlerFunc> get_routes_;
    std::shared_ptr<const tmpl::html::Set> templates_;
    bool color_ = false;
    // Size of the last rendered page, to reserve the next one's buffer once.
    mutable std::atomic<std::size_t> render_hint_{1024};
    friend class Context;
};

}  // namespace web
