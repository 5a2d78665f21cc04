#include "web/engine.hpp"

#include "log/log.hpp"

#include <boost/stacktrace.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <unistd.h>
#include <vector>

namespace web {

namespace http = boost::beast::http;

namespace {

std::atomic<bool> g_production{false};

constexpr std::string_view kEsc = "\x1b";

std::string_view status_color(int s) {
    if (s >= 200 && s < 300) return "\x1b[97;42m";
    if (s >= 300 && s < 400) return "\x1b[90;47m";
    if (s >= 400 && s < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view method_color(std::string_view m) {
    if (m == "GET") return "\x1b[97;44m";
    if (m == "POST") return "\x1b[97;46m";
    if (m == "PUT") return "\x1b[90;43m";
    if (m == "DELETE") return "\x1b[97;41m";
    if (m == "PATCH") return "\x1b[97;42m";
    if (m == "HEAD") return "\x1b[97;45m";
    if (m == "OPTIONS") return "\x1b[90;47m";
    return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

void pad_left(std::string& out, std::string_view s, std::size_t width) {
    std::size_t n = CharCount(s);
    if (n < width) out.append(width - n, ' ');
    out.append(s);
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
    std::size_t n = CharCount(s);
    out.append(s);
    if (n < width) out.append(width - n, ' ');
}

// "2006/01/02 - 15:04:05" in local time, formatted once per second per thread.
std::string_view log_time() {
    thread_local std::time_t last = -1;
    thread_local char buf[32];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        localtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
        last = now;
    }
    return {buf, len};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool broken_connection(const std::exception& e) {
    if (!dynamic_cast<const boost::system::system_error*>(&e) &&
        !dynamic_cast<const std::system_error*>(&e))
        return false;
    std::string t = lower(e.what());
    return t.find("broken pipe") != std::string::npos ||
           t.find("connection reset by peer") != std::string::npos;
}

std::string trace_here(std::size_t skip) {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, 64));
}

// The request head as the broken-connection block shows it: request line,
// Host, the other headers sorted by canonical name, an empty line; secrets
// written as "*".
std::string dump_head(const httpserver::Request& req) {
    std::string out;
    out.append(req.method_string());
    out.push_back(' ');
    out.append(req.target());
    out += req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    std::string_view target = req.target();
    bool absolute = !target.empty() && target[0] != '/' && target.find("://") != std::string_view::npos;
    if (auto it = req.find(http::field::host); !absolute && it != req.end() && !it->value().empty()) {
        out += "Host: ";
        out.append(it->value());
        out += "\r\n";
    }
    std::vector<std::pair<std::string, std::string_view>> fields;
    for (const auto& f : req) {
        std::string key = CanonicalHeaderKey(f.name_string());
        if (key == "Host" || key == "Trailer") continue;
        fields.emplace_back(std::move(key), f.value());
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : fields) {
        out += k;
        out += ": ";
        if (k == "Authorization" || k == "Proxy-Authorization" || k == "Cookie") out += "*";
        else out.append(v);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string block_start() {
    std::string s = "\n\n";
    s += kEsc;
    s += "[31m";
    s += qvlog::Timestamp();
    return s;
}

}  // namespace

namespace detail {
bool is_multipart_form(std::string_view ct, std::string& boundary, bool& has_boundary);
bool read_multipart(std::string_view body, std::string_view boundary, Values& out);
}  // namespace detail
using detail::is_multipart_form;
using detail::read_multipart;

// ---- Mode and failures ------------------------------------------------------

void SetProductionMode(bool on) { g_production = on; }
bool ProductionMode() { return g_production; }

Failure::Failure(const std::string& what) : std::runtime_error(what), trace_(trace_here(1)) {}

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
    const auto& req = ex_.request();
    auto it = req.find(name);
    return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

std::string Context::ClientIP() const {
    if (!ex_.peer_known()) return "";
    auto a = ex_.peer().address();
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        if (v6.scope_id() != 0) return "";
    }
    return a.to_string();
}

Values Context::Query() const { return ParseQuery(raw_query_); }

bool Context::BindForm(Values& out) const {
    bool ok = true;
    out = ParseQuery(raw_query_, &ok);
    if (!ok) return false;
    std::string boundary;
    bool has_boundary = false;
    if (!is_multipart_form(Header("Content-Type"), boundary, has_boundary)) return true;
    if (!has_boundary) return false;
    return read_multipart(Body(), boundary, out);
}

namespace {

// A CR or LF in a header value would end the header line on the wire and let
// the value start headers (or a body) of its own. Values go out with each CR
// and LF as a space, as Go's server writes them. Rare: only fields that hold
// one are rewritten (all fields of that name, in their order).
void fold_line_ends(httpserver::Response& res) {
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
    fold_line_ends(res_);
    co_await ex_.Send(res_);
}

namespace {

// Render buffers kept per thread for the next render, so that a large page
// costs no fresh allocation per request (for a page above malloc's mmap
// threshold that is an mmap, a page fault per 4 KiB and an munmap with its
// TLB shootdown each time). A connection stays on one thread, so the list
// needs no lock; the accessor is not inlined so that a coroutine resumed
// later never reuses another moment's thread-local address.
constexpr std::size_t kKeptBuffers = 2;
constexpr std::size_t kLargestKeptBuffer = 8u << 20;

[[gnu::noinline]] std::vector<std::string>& kept_buffers() {
    thread_local std::vector<std::string> kept;
    return kept;
}

std::string take_buffer() {
    std::vector<std::string>& kept = kept_buffers();
    if (kept.empty()) return {};
    std::string s = std::move(kept.back());
    kept.pop_back();
    s.clear();
    return s;
}

void keep_buffer(std::string&& s) {
    if (s.capacity() > kLargestKeptBuffer) return;
    std::vector<std::string>& kept = kept_buffers();
    if (kept.size() < kKeptBuffers) kept.push_back(std::move(s));
}

}  // namespace

asio::awaitable<void> Context::Render(int status, std::string_view name, const gotemplate::Value& data) {
    const Templates* t = engine_.templates();
    if (!t) throw Failure("web: no template set loaded, cannot render \"" + std::string(name) + "\"");
    std::string out = take_buffer(), err;
    std::size_t hint = engine_.render_hint_.load(std::memory_order_relaxed);
    if (out.capacity() < hint) out.reserve(hint);
    if (!t->Execute(name, data, out, &err)) throw Failure(err);
    std::size_t next_hint = out.size() + out.size() / 8;
    if (next_hint > hint) engine_.render_hint_.store(next_hint, std::memory_order_relaxed);
    SetStatus(status);
    if (res_.find(http::field::content_type) == res_.end())
        res_.set(http::field::content_type, "text/html; charset=utf-8");
    res_.body() = std::move(out);
    co_await Send();
    keep_buffer(std::move(res_.body()));
}

asio::awaitable<void> Context::Data(int status, std::string_view content_type, std::string body) {
    SetStatus(status);
    res_.set(http::field::content_type, content_type);
    res_.body() = std::move(body);
    co_await Send();
}

namespace {

bool scheme_or_host(std::string_view u) {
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

bool parses_as_url(std::string_view u) {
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
    if (parses_as_url(url) && !scheme_or_host(url)) {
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
        url = CleanPath(url);
        if (trailing && url.back() != '/') url.push_back('/');
        url += query;
    }
    bool had_ct = res_.find(http::field::content_type) != res_.end();
    res_.set(http::field::location, HexEscapeNonASCII(url));
    if (!had_ct && (method_ == "GET" || method_ == "HEAD"))
        res_.set(http::field::content_type, "text/html; charset=utf-8");
    SetStatus(status);
    res_.body().clear();
    if (!had_ct && method_ == "GET") res_.body() = RedirectBody(url, status);
    co_await Send();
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
        std::string line = "[QUORVANE-debug] GET    ";
        pad_right(line, path, 25);
        qvlog::Stdout(line);
    }
    get_routes_[std::move(path)] = std::move(handler);
}

void Engine::SetTemplates(std::shared_ptr<const Templates> templates) { templates_ = std::move(templates); }

httpserver::Handler Engine::Handler() const {
    return [this](httpserver::Exchange& ex) { return Serve(ex); };
}

asio::awaitable<void> Engine::Serve(httpserver::Exchange& ex) const {
    Context c(*this, ex);
    if (c.method_ == "GET") {
        if (auto it = get_routes_.find(c.path_); it != get_routes_.end()) {
            co_await run_chain(c, &it->second);
            co_return;
        }
        if (c.path_.size() > 1 && c.path_.back() == '/' &&
            get_routes_.count(c.path_.substr(0, c.path_.size() - 1))) {
            co_await redirect_trailing_slash(c);
            co_return;
        }
    }
    co_await run_chain(c, nullptr);
}

asio::awaitable<void> Engine::redirect_trailing_slash(Context& c) const {
    std::string p = c.path_;
    if (auto it = c.Request().find("X-Forwarded-Prefix"); it != c.Request().end()) {
        std::string prefix = CleanPath(it->value());
        bool ok = !prefix.empty() && prefix[0] == '/' &&
                  std::all_of(prefix.begin(), prefix.end(), [](char ch) {
                      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-' ||
                             ch == '_' || ch == '.';
                  });
        if (ok) p = prefix + "/" + p;
    }
    if (!p.empty() && p.back() == '/') p.pop_back();
    std::string target = EscapePath(CleanPath(p));
    if (c.has_query_) {
        target.push_back('?');
        target.append(c.raw_query_);
    }
    co_await c.Redirect(301, target);
}

asio::awaitable<void> Engine::run_chain(Context& c, const HandlerFunc* h) const {
    auto start = std::chrono::steady_clock::now();

    // Recovery around the handler.
    std::exception_ptr failure;
    std::string trace;
    try {
        if (h) {
            co_await (*h)(c);
        } else {
            c.SetStatus(404);
            c.res_.set(http::field::content_type, "text/plain");
            c.res_.body() = "404 page not found";
        }
        if (!c.Written()) co_await c.Send();
    } catch (const Failure& f) {
        failure = std::current_exception();
        trace = f.trace();
    } catch (...) {
        failure = std::current_exception();
        trace = trace_here(0);
    }
    if (failure) {
        std::string what = "unknown failure";
        bool broken = false;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
            broken = broken_connection(e);
        } catch (...) {
        }
        std::string block = block_start();
        if (broken) {
            block += what;
            block += "\n";
            block += dump_head(c.Request());
            block += kReset;
            block += "\n";
            qvlog::Stderr(block);
            c.AddError(what);
        } else {
            block += "[Recovery] ";
            block += log_time();
            block += " failure caught while serving the request:\n";
            block += what;
            block += "\n";
            block += trace;
            if (!trace.empty() && trace.back() != '\n') block += "\n";
            block += kReset;
            block += "\n";
            qvlog::Stderr(block);
            c.SetStatus(500);
            if (!c.Written()) {
                httpserver::Response res{http::status::internal_server_error, c.Request().version()};
                try {
                    co_await c.ex_.Send(res);
                } catch (const std::exception&) {
                    // The peer is gone; the log line still shows 500.
                }
            }
        }
    }

    // Access log.
    auto latency = std::chrono::steady_clock::now() - start;
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
    int status = c.Status();
    char status_buf[8];
    int sn = std::snprintf(status_buf, sizeof status_buf, "%3d", status);
    std::string line;
    line.reserve(128 + c.path_.size() + c.raw_query_.size());
    line += "[QUORVANE] ";
    line += log_time();
    line += " |";
    if (color_) line += status_color(status);
    line += ' ';
    line.append(status_buf, static_cast<std::size_t>(sn));
    line += ' ';
    if (color_) line += kReset;
    line += "| ";
    pad_left(line, FormatLatency(ns), 13);
    line += " | ";
    pad_left(line, c.ClientIP(), 15);
    line += " |";
    if (color_) line += method_color(c.method_);
    line += ' ';
    pad_right(line, c.method_, 7);
    line += ' ';
    if (color_) line += kReset;
    line += ' ';
    if (c.raw_query_.empty()) {
        line += QuotePath(c.path_);
    } else {
        std::string full = c.path_;
        full += '?';
        full.append(c.raw_query_);
        line += QuotePath(full);
    }
    line += '\n';
    for (std::size_t i = 0; i < c.errors_.size(); ++i) {
        char num[32];
        std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
        line += num;
        line += c.errors_[i];
        line += '\n';
    }
    qvlog::Stdout(line);
}

}  // namespace web
