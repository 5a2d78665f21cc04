/*
 * Runs a small HTTP server on a thread of its own that answers health, readiness and metrics
 * requests from callbacks the owner supplies. Start launches the thread and blocks until the
 * server listens or has ended; the two threads meet through the flags and condition variable in
 * State. Shutdown or the destructor stops the server and then joins the thread.
 */
#include "admin/listener.hpp"

#include "admin/process_stats.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace admin {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Takes the probes by value so that the coroutine frame keeps them alive while the send is
// suspended.
asio::awaitable<void> serve(std::shared_ptr<const Probes> probes, httpserver::Exchange& ex) {
    const httpserver::Request& req = ex.request();
    std::string_view target = req.target();
    // Without a '?' find gives npos and substr keeps the whole target; "/readyz?x=1" becomes
    // "/readyz".
    std::string_view path = target.substr(0, target.find('?'));
    httpserver::Response res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    const bool known = path == "/healthz" || path == "/readyz" || path == "/metrics";
    const bool readable = req.method() == http::verb::get || req.method() == http::verb::head;
    // The path is judged before the method: a POST to an unknown path gets 404, a POST to /metrics
    // 405.
    if (!known) {
        res.result(http::status::not_found);
        res.body() = "404 page not found";
    } else if (!readable) {
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, HEAD");
        res.body() = "405 method not allowed";
    } else if (path == "/healthz") {
        res.result(http::status::ok);
        res.body() = "ok";
    } else if (path == "/readyz") {
        // An empty reason means ready, and so does an absent callback.
        std::string why = probes->not_ready ? probes->not_ready() : std::string();
        res.result(why.empty() ? http::status::ok : http::status::service_unavailable);
        res.body() = why.empty() ? "ready" : std::move(why);
    } else {
        Exposition out;
        if (probes->metrics) probes->metrics(out);
        WriteProcessStats(out, ReadProcessStats());
        res.result(http::status::ok);
        res.set(http::field::content_type, kContentType);
        res.body() = out.Text();
    }
    auto send = ex.Send(res);
    co_await std::move(send);
}

}  // namespace

httpserver::Handler MakeHandler(std::shared_ptr<const Probes> probes) {
    return [probes](httpserver::Exchange& ex) { return serve(probes, ex); };
}

// mu guards listening, ended and error, which the server thread writes and Start waits on.
struct Listener::State {
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    bool ended = false;
    std::string error;
    std::unique_ptr<httpserver::Server> server;
    std::thread thread;
};

Listener::Listener(std::string address, Probes probes) : state_(std::make_shared<State>()) {
    httpserver::ServerOptions opts;
    opts.address = std::move(address);
    opts.threads = 1;
    opts.read_timeout = std::chrono::seconds(10);
    opts.write_timeout = std::chrono::seconds(10);
    opts.idle_timeout = std::chrono::seconds(60);
    opts.max_header_bytes = 64 << 10;
    opts.recycle_after = 0;
    opts.poll_before_sleep = std::chrono::microseconds(0);
    // The server keeps this callback and State owns the server, so a shared_ptr here would form a
    // cycle and State would never be freed.
    std::weak_ptr<State> weak = state_;
    opts.on_listening = [weak](const std::string&, unsigned short) {
        if (auto st = weak.lock()) {
            std::lock_guard lk(st->mu);
            st->listening = true;
            st->cv.notify_all();
        }
    };
    state_->server = std::make_unique<httpserver::Server>(
        std::move(opts), MakeHandler(std::make_shared<const Probes>(std::move(probes))));
}

Listener::~Listener() {
    // Not joinable when Start was never called, when it failed, or when Shutdown has already
    // joined.
    if (state_->thread.joinable()) {
        // Past the deadline the listener ends with its thread all the same.
        (void)state_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        state_->thread.join();
    }
}

std::string Listener::Start() {
    // The thread may use a raw pointer because the destructor joins it before letting go of State.
    // Call Start once: assigning over a joinable std::thread terminates the process.
    State* st = state_.get();
    st->thread = std::thread([st] {
        std::string err = st->server->ListenAndServe();
        std::lock_guard lk(st->mu);
        st->ended = true;
        st->error = std::move(err);
        st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    // The predicate also covers a thread that set its flag before this wait began.
    st->cv.wait(lk, [st] { return st->listening || st->ended; });
    if (st->listening) return {};
    lk.unlock();
    // Once joined, the writer is gone, so error can be read without the lock. An empty error still
    // yields a text, since "" from Start means success.
    st->thread.join();
    return st->error.empty() ? "listen tcp " + st->server->options().address + ": not listening" : st->error;
}

unsigned short Listener::port() const { return state_->server->port(); }

std::string Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
    std::string err = state_->server->Shutdown(deadline);
    if (state_->thread.joinable()) state_->thread.join();
    return err;
}

}  // namespace admin
