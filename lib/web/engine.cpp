#include "web/engine.hpp"

#include "log/clock.hpp"
#include "log/log.hpp"
#include "path/clean.hpp"
#include "tmpl/html/set.hpp"
#include "web/encoding.hpp"
#include "web/form.hpp"
#include "web/pipeline.hpp"
#include "web/request_stats.hpp"

#include <boost/stacktrace.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <unistd.h>
#include <vector>

namespace web {

namespace http = boost::beast::http;

namespace {

std::atomic<bool> g_production{false};

// "2006/01/02 - 15:04:05" in local time.
std::string_view LogTime() { return qvlog::SecondText(qvlog::TimeForm::Access); }

std::string TraceHere(std::size_t skip) {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, 64));
}

}  // namespace

using detail::IsMultipartForm;

// ---- Mode and failures ------------------------------------------------------

void SetProductionMode(bool on) { g_production = on; }
bool ProductionMode() { return g_production; }

Failure::Failure(const std::string& what) : std::runtime_error(what), trace_(TraceHere(1)) {}

// ---- Context ----------------------------------------------------------------

Context::Context(const Engine& engine, httpserver::Exchange& ex)
    : engine_(engine), ex_(ex), res_(http::status::ok, ex.request().version()) {
    const auto& req = ex.request();
    method_ = req.method_string();
    target_ = req.target();
    std::string_view t = target_;
    if (!t.empty() && t[0] != '/' && t != "*") {
        // Absolute form: the path starts after the authority.
        auto p = t.find("://");
        if (p != std::string_view::npos) {
            t = t.substr(p + 3);
            auto slash = t.find_first_of("/?");
            t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
        }
    }
    auto q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    if (q != std::string_view::npos) {
        has_query_ = true;
        raw_query_ = t.substr(q + 1);  // a request target has no fragment: '#' is data
    }
    if (raw_path.find('%') == std::string_view::npos) path_.assign(raw_path);
    else if (!PathUnescape(raw_path, path_)) path_.assign(raw_path);
}

std::string_view Context::Header(std::string_view name) const {
    const httpserver::Field* f = ex_.request().find(name);
    return f ? f->value : std::string_view{};
}

std::string Context::ClientIP() const {
    if (!ex_.peer_known()) return "";
    auto a = ex_.peer().address();
    if (a.is_v4()) return FormatIP(a.to_v4().to_bytes());
    if (a.to_v6().scope_id() != 0) return "";
    return FormatIP(a.to_v6().to_bytes());
}

Values Context::Query() const { return ParseQuery(raw_query_); }

asio::awaitable<bool> Context::BindForm(Values& out, std::vector<std::string> keep) {
    bool ok = true;
    out = ParseQuery(raw_query_, &ok);
    if (!ok) co_return false;
    std::string boundary;
    bool has_boundary = false;
    if (!IsMultipartForm(Header("Content-Type"), boundary, has_boundary)) co_return true;
    if (!has_boundary) co_return false;
    // The body is read as it arrives; what the reader holds is counted
    // against the server's budget (past it, OverBudget: a 503).
    detail::MultipartReader reader(boundary, out, std::move(keep));
    std::string piece(16u << 10, '\0');
    std::size_t counted = 0;
    for (;;) {
        std::size_t n = 0;
        try {
            auto read = ex_.ReadBody(asio::buffer(piece));
            n = co_await std::move(read);
        } catch (const httpserver::OverBudget&) {
            throw;
        } catch (const std::exception&) {
            co_return false;  // a body that cannot be read cannot be bound
        }
        if (n == 0) co_return reader.Finish();
        if (!reader.Feed(std::string_view(piece).substr(0, n))) co_return false;
        if (reader.Complete()) co_return true;
        const std::size_t held = reader.Held();
        ex_.Hold(static_cast<std::ptrdiff_t>(held) - static_cast<std::ptrdiff_t>(counted));
        counted = held;
    }
}

asio::awaitable<std::size_t> Context::ReadBody(asio::mutable_buffer into) {
    auto read = ex_.ReadBody(into);
    const std::size_t n = co_await std::move(read);
    co_return n;
}

namespace {

// A CR or LF in a header value would end the header line on the wire and let
// the value start headers (or a body) of its own. Values go out with each CR
// and LF as a space, as Go's server writes them. Rare: only fields that hold
// one are rewritten (all fields of that name, in their order).
void FoldLineEnds(http::fields& res) {
    constexpr std::string_view line_ends = "\r\n";
    std::vector<std::string> names;
    for (const auto& f : res)
        if (f.value().find_first_of(line_ends) != std::string_view::npos) names.emplace_back(f.name_string());
    for (const std::string& name : names) {
        std::vector<std::string> values;
        for (auto [it, end] = res.equal_range(name); it != end; ++it) {
            std::string v(it->value());
            std::replace_if(v.begin(), v.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
            values.push_back(std::move(v));
        }
        res.erase(name);
        for (const std::string& v : values) res.insert(name, v);
    }
}

}  // namespace

asio::awaitable<void> Context::Send() {
    FoldLineEnds(res_.base());
    body_bytes_ = res_.body().size();
    if (long_location_.empty()) {
        auto send = ex_.Send(res_);
        co_await std::move(send);
        co_return;
    }
    httpserver::PreparedHead head = httpserver::PrepareHead(res_);
    head.Add("Location", long_location_);
    const httpserver::SharedBytes body = httpserver::Borrowed(res_.body());
    auto send = ex_.Send(head, body);
    co_await std::move(send);
}

namespace {

// Bodies below this size are sent as they are: compressing them saves less
// than the coding costs.
constexpr std::size_t kSmallestCompressed = 1024;

// Fast levels for answers compressed per request.
constexpr int kFastGzipLevel = 1;

}  // namespace

std::string Context::Execute(std::string_view name, const tmpl::Value& data) const {
    std::string out;
    ExecuteInto(name, data, out);
    return out;
}

void Context::ExecuteInto(std::string_view name, const tmpl::Value& data, std::string& out) const {
    const tmpl::html::Set* t = engine_.Templates();
    if (!t) throw Failure("web: no template set loaded, cannot render \"" + std::string(name) + "\"");
    std::size_t hint = engine_.render_hint_.load(std::memory_order_relaxed);
    if (out.capacity() < hint) out.reserve(hint);
    if (std::string err = t->render(name, data, out); !err.empty()) throw Failure(err);
    std::size_t next_hint = out.size() + out.size() / 8;
    if (next_hint > hint) engine_.render_hint_.store(next_hint, std::memory_order_relaxed);
}

std::optional<Coding> Context::PickCoding(std::span<const Coding> offered) const {
    std::optional<std::string> accept = AllValues(ex_.request(), "Accept-Encoding");
    return ChooseCoding(accept ? std::optional<std::string_view>(*accept) : std::nullopt, offered);
}

asio::awaitable<void> Context::NotAcceptable(std::span<const Coding> offered) {
    std::string body = "406 Not Acceptable: available content codings:";
    for (Coding c : offered) {
        body += ' ';
        body += CodingName(c);
    }
    res_.erase(http::field::content_encoding);
    res_.erase(http::field::etag);
    return Data(406, "text/plain; charset=utf-8", std::move(body));
}

// Render, Data and Redirect are not coroutines: they build the answer while
// their arguments are alive and return Send(), which refers to this Context
// alone.
asio::awaitable<void> Context::Render(int status, std::string_view name, const tmpl::Value& data,
                                      Compression compression) {
    std::string out;
    ExecuteInto(name, data, out);
    SetStatus(status);
    if (res_.find(http::field::content_type) == res_.end())
        res_.set(http::field::content_type, "text/html; charset=utf-8");
    if (compression == Compression::Fast) {
        res_.set(http::field::vary, "Accept-Encoding");
        static constexpr Coding offered[] = {Coding::Gzip, Coding::Identity};
        std::optional<Coding> coding = PickCoding(offered);
        if (!coding) return NotAcceptable(offered);
        static constexpr Coding identity_only[] = {Coding::Identity};
        if (out.size() < kSmallestCompressed && PickCoding(identity_only)) coding = Coding::Identity;
        if (*coding == Coding::Gzip) {
            std::string packed;
            GzipInto(out, kFastGzipLevel, packed);
            out = std::move(packed);
            res_.set(http::field::content_encoding, "gzip");
        }
    }
    res_.body() = std::move(out);
    return Send();
}

// A coroutine that owns the version it sends: its forms' heads and buffers
// stay alive until the answer is written.
asio::awaitable<void> Context::SendKept(std::shared_ptr<const KeptPage::Version> kept) {
    const KeptPage::Version& page = *kept;
    static constexpr Coding preference[] = {Coding::Brotli, Coding::Gzip, Coding::Identity};
    Coding offered[3];
    std::size_t n = 0;
    for (Coding c : preference)
        if (page.FormOf(c)) offered[n++] = c;
    const std::span<const Coding> ready(offered, n);
    std::optional<Coding> coding = PickCoding(ready);
    if (!coding) {
        res_.set(http::field::vary, "Accept-Encoding");
        res_.set(http::field::cache_control, "no-cache");
        auto refuse = NotAcceptable(ready);
        co_await std::move(refuse);
        co_return;
    }
    const KeptPage::Form& form = *page.FormOf(*coding);
    std::optional<std::string> none_match = AllValues(ex_.request(), "If-None-Match");
    // 304: the validators and Vary, no content and no content metadata.
    const bool not_modified = none_match && NoneMatchHit(*none_match, form.etag);
    SetStatus(not_modified ? 304 : 200);
    const httpserver::SharedBytes body = not_modified ? httpserver::SharedBytes{} : form.Bytes();
    if (res_.begin() == res_.end()) {
        // Nothing set by the handler: the form's own head, made once.
        body_bytes_ = httpserver::SharedBody::size(body);
        auto send = ex_.Send(not_modified ? form.not_modified : form.ok, body);
        co_await std::move(send);
        co_return;
    }
    httpserver::SharedResponse out{res_.base()};
    out.result(res_.result());
    form.AddFields(out.base(), not_modified);
    out.body() = body;
    FoldLineEnds(out.base());
    body_bytes_ = httpserver::SharedBody::size(body);
    auto send = ex_.Send(out);
    co_await std::move(send);
}

asio::awaitable<void> Context::Data(int status, std::string_view content_type, std::string body) {
    SetStatus(status);
    res_.set(http::field::content_type, content_type);
    res_.body() = std::move(body);
    return Send();
}

namespace {

bool SchemeOrHost(std::string_view u) {
    if (u.size() >= 2 && u[0] == '/' && u[1] == '/') return true;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char c = u[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            continue;
        return c == ':' && i > 0;
    }
    return false;
}

bool ParsesAsURL(std::string_view u) {
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7f) return false;
    std::string_view path = u.substr(0, u.find_first_of("?#"));
    std::string tmp;
    return PathUnescape(path, tmp);
}

}  // namespace

asio::awaitable<void> Context::Redirect(int status, std::string_view location) {
    if ((status < 300 || status > 308) && status != 201)
        throw Failure("web: cannot redirect with status code " + std::to_string(status));
    std::string url(location);
    if (ParsesAsURL(url) && !SchemeOrHost(url)) {
        if (url.empty() || url[0] != '/') {
            std::string_view old = path_.empty() ? std::string_view("/") : std::string_view(path_);
            url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
        }
        std::string query;
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        bool trailing = !url.empty() && url.back() == '/';
        url = qvpath::Clean(url);
        if (trailing && url.back() != '/') url.push_back('/');
        url += query;
    }
    bool had_ct = res_.find(http::field::content_type) != res_.end();
    // A Location longer than the Response's fields hold is added to the
    // answer's head when it is sent.
    std::string escaped = HexEscapeNonASCII(url);
    const bool long_location = escaped.size() > httpserver::Exchange::kMaxFieldValue;
    if (long_location) res_.erase(http::field::location);
    else res_.set(http::field::location, escaped);
    if (!had_ct && (method_ == "GET" || method_ == "HEAD"))
        res_.set(http::field::content_type, "text/html; charset=utf-8");
    SetStatus(status);
    res_.body().clear();
    if (!had_ct && method_ == "GET") res_.body() = RedirectBody(url, status);
    if (long_location) long_location_ = std::move(escaped);
    return Send();
}

// ---- Engine -----------------------------------------------------------------

Engine::Engine(EngineOptions options) {
    if (options.color >= 0) {
        color_ = options.color == 1;
    } else {
        const char* term = std::getenv("TERM");
        color_ = isatty(STDOUT_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
    }
}

void Engine::GET(std::string path, HandlerFunc handler) {
    if (!ProductionMode()) {
        std::string line = "[QUORVANE-debug] GET    " + path;
        if (std::size_t n = CharCount(path); n < 25) line.append(25 - n, ' ');
        qvlog::Stdout(line);
    }
    get_routes_[std::move(path)] = std::move(handler);
}

void Engine::SetTemplates(std::shared_ptr<const tmpl::html::Set> templates) { templates_ = std::move(templates); }

httpserver::Handler Engine::AsHandler() const {
    return [this](httpserver::Exchange& ex) { return Serve(ex); };
}

asio::awaitable<void> Engine::Serve(httpserver::Exchange& ex) const {
    Context c(*this, ex);
    if (c.method_ == "GET") {
        if (auto it = get_routes_.find(c.path_); it != get_routes_.end()) {
            auto chain = RunChain(c, &it->second);
            co_await std::move(chain);
            co_return;
        }
        if (c.path_.size() > 1 && c.path_.back() == '/' &&
            get_routes_.count(c.path_.substr(0, c.path_.size() - 1))) {
            auto redirect = RedirectTrailingSlash(c);
            co_await std::move(redirect);
            co_return;
        }
    }
    auto chain = RunChain(c, nullptr);
    co_await std::move(chain);
}

asio::awaitable<void> Engine::RedirectTrailingSlash(Context& c) const {
    std::string p = c.path_;
    if (const httpserver::Field* f = c.Incoming().find("X-Forwarded-Prefix")) {
        std::string prefix = qvpath::Clean(f->value);
        bool ok = !prefix.empty() && prefix[0] == '/' &&
                  std::all_of(prefix.begin(), prefix.end(), [](char ch) {
                      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-' ||
                             ch == '_' || ch == '.';
                  });
        if (ok) p = prefix + "/" + p;
    }
    if (!p.empty() && p.back() == '/') p.pop_back();
    std::string target = EscapePath(qvpath::Clean(p));
    if (c.has_query_) {
        target.push_back('?');
        target.append(c.raw_query_);
    }
    auto redirect = c.Redirect(301, target);
    co_await std::move(redirect);
}

// The chain of every route and of the not-found answer: access log ->
// recovery -> handler. The access line is written after the rest of the chain.
asio::awaitable<void> Engine::RunChain(Context& c, const HandlerFunc* h) const {
    const auto start = std::chrono::steady_clock::now();
    auto guarded = Recover(c, h);
    std::optional<Caught> caught = co_await std::move(guarded);
    if (caught) {
        auto answer = AnswerFailure(c, *caught);
        co_await std::move(answer);
    }
    const auto latency = std::chrono::steady_clock::now() - start;
    const std::string client = c.ClientIP();
    AccessEntry entry;
    entry.time = LogTime();
    entry.status = c.Status();
    entry.latency_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
    entry.client = client;
    entry.method = c.method_;
    entry.path = c.path_;
    entry.raw_query = c.raw_query_;
    entry.errors = &c.errors_;
    entry.color = color_;
    // The operator's counts (web/request_stats.hpp): a route by its path,
    // the not-found answer as "other".
    CountRequest(h ? std::string_view(c.path_) : std::string_view("other"), entry.status, entry.latency_ns,
                 c.body_bytes_);
    auto logged = WriteAccessLine(entry);
    co_await std::move(logged);
}

// The recovery around the handler (or the not-found answer): what failed,
// if anything. An answer the handler left unsent is sent here.
asio::awaitable<std::optional<Caught>> Engine::Recover(Context& c, const HandlerFunc* h) const {
    std::exception_ptr failure;
    std::string trace;
    bool over_budget = false;
    try {
        if (h) {
            auto handler = (*h)(c);
            co_await std::move(handler);
        } else {
            c.SetStatus(404);
            c.res_.set(http::field::content_type, "text/plain");
            c.res_.body() = "404 page not found";
        }
        if (!c.Written()) {
            auto send = c.Send();
            co_await std::move(send);
        }
    } catch (const httpserver::OverBudget&) {
        over_budget = true;
    } catch (const Failure& f) {
        failure = std::current_exception();
        trace = f.Trace();
    } catch (...) {
        failure = std::current_exception();
        trace = TraceHere(0);
    }
    if (over_budget && !c.Written()) {
        // Too many request bytes held across the server: the client may try
        // again shortly.
        c.SetStatus(503);
        c.res_.set(http::field::retry_after, "1");
        c.res_.set(http::field::content_type, "text/plain; charset=utf-8");
        c.res_.body() = "503 Service Unavailable";
        try {
            auto send = c.Send();
            co_await std::move(send);
        } catch (const std::exception&) {
            // The peer is gone; the access line still shows 503.
        }
    }
    if (!failure) co_return std::nullopt;
    co_return CaughtFrom(failure, std::move(trace));
}

// Writes the recovery's block; a broken connection becomes an error entry of
// the access line, any other failure status 500, sent with an empty body when
// nothing was sent yet.
asio::awaitable<void> Engine::AnswerFailure(Context& c, const Caught& caught) const {
    std::string stamp = qvlog::Timestamp();
    if (!stamp.empty() && stamp.back() == ' ') stamp.pop_back();
    qvlog::Stderr(FailureBlock(caught, c.Incoming(), stamp, LogTime()));
    if (caught.broken_connection) {
        c.AddError(caught.what);
        co_return;
    }
    c.SetStatus(500);
    if (c.Written()) co_return;
    httpserver::Response res{http::status::internal_server_error, c.Incoming().version()};
    try {
        auto send = c.ex_.Send(res);
        co_await std::move(send);
    } catch (const std::exception&) {
        // The peer is gone; the access line still shows 500.
    }
}

}  // namespace web
