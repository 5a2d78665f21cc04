// The process-wide HTTPS client: asynchronous GETs on libcurl multi handles.
//
// Errors: a GET's failure is text in its Response (`error`, `readError`; ""
// when there is none), in every form: callback, coroutine and blocking;
// nothing here throws or ends the process.
//
// One client serves the whole process. It runs I/O threads ("lanes"), each
// with its own multi handle and its own connections (curl_multi_poll, woken
// by curl_multi_wakeup when a request is submitted): one from the first
// request, another whenever every lane has 32 requests on the wire, up to one
// per CPU the process may use (its affinity mask, or its cgroup's CPU quota
// when that allows fewer). Requests may be submitted from any
// thread. At most SetMaxInFlight requests are on the wire at once,
// process-wide; the rest wait their turn (see Group).
//
//   httpclient::SetOverallTimeout(std::chrono::seconds(30));   // in main, first
//
//   // callback form: `done` runs on one of the client's threads (an I/O
//   // thread, or for a compressed answer a decoding thread); keep it short
//   // (post the work to an executor of your own).
//   httpclient::Get(url, [](httpclient::Response r) { ... });
//
//   // requests that belong together (a list and its details) on one lane,
//   // so that they share its connection:
//   int lane = httpclient::PickLane();
//   httpclient::Get(url, done, lane);
//
//   // coroutine form: resumes on the awaiting coroutine's executor. Make the
//   // awaitable in a statement of its own: g++ 12 may destroy temporaries of
//   // a co_await expression twice.
//   auto get = httpclient::AsyncGet(url);
//   httpclient::Response r = co_await std::move(get);
//
//   // the requests of one visitor's page: one lane, one deadline, one stop
//   // token, and a fair share of the in-flight slots.
//   httpclient::Group page(stop_token, steady_clock::now() + 27s);
//   auto get = httpclient::AsyncGet(url, page);
//
//   // blocking form, for code that runs before any io_context (never call it
//   // on an io_context's thread).
//   httpclient::Response r = httpclient::GetBlocking(url);
//
// Every request is a plain GET of the URL as given, with no headers of ours:
// libcurl sends only its own Host, "Accept: */*" and an Accept-Encoding of
// every coding it decodes (gzip, br, zstd, deflate). Its behaviour (Go's
// net/http client's, where the two could differ):
//   - the URL is sent as written: dot segments stay; a path that is not
//     validly escaped is escaped ("/a b" goes as "/a%20b"); a URL that cannot
//     be read fails with `parse "URL": cause` (target.hpp has the rules);
//   - the overall time-out (SetOverallTimeout, read when each request is
//     submitted) counts from the submission and bounds the whole exchange:
//     any wait for a connection, connecting, redirects and the whole body;
//   - answers 301, 302, 303, 307 and 308 with a Location are followed, for up
//     to 10 requests in one chain; a tenth answer that redirects again fails
//     with `Get "LOCATION": stopped after 10 redirects`. Other statuses, with
//     a Location or not, are answers like any other;
//   - only http and https, on the first request and on every redirect;
//   - the status is not consulted: any answer's body is read whole, then
//     its Content-Encoding (gzip, deflate, br, zstd; any other is left as it
//     came) is undone on a decoding thread of the client's, never on an I/O
//     thread; a body that does not decode keeps what did, with the cause as
//     its readError ("unexpected EOF", "gzip: invalid header", ...). Bodies
//     are capped at 64 MiB as sent and 64 MiB decoded; a longer body fails the exchange
//     (`Get "URL": http: response body larger than the limit of 64 MiB`) and
//     nothing of it is kept, so a small body that decodes to gigabytes costs
//     no more memory than the cap;
//   - answers are framed as Go frames them: two different Content-Length
//     fields fail the exchange in Go's words; a head line over libcurl's
//     limit of 100 KiB fails with a cause that names the limit;
//   - a GET whose reused connection the peer closed before any byte of the
//     answer came, over HTTP/1.1 or HTTP/2, is sent once more on a new
//     connection (each redirect hop too); one that got part of an answer is
//     never sent again;
//   - certificates are verified against the system trust store, or against
//     SSL_CERT_FILE / SSL_CERT_DIR when these are set; an SSL_CERT_FILE that
//     names no readable file is passed over (one line on stderr says so, once)
//     for SSL_CERT_DIR, or else the system store, as Go does;
//   - proxies come from HTTPS_PROXY / https_proxy (HTTP_PROXY / http_proxy for
//     http) with NO_PROXY / no_proxy as Go reads them (entries may carry a
//     port); localhost and loopback addresses are never proxied;
//   - HTTP/2 where the server offers it: a lane multiplexes up to 128 requests
//     to a host and opens another connection when the server's stream limit
//     is reached. Against a host that answers HTTP/1.x a lane opens as many
//     connections as it has requests, up to its share of the descriptor
//     budget (half the open-file limit as the client finds it when first
//     used, at least 256 a lane: a program that wants more raises the limit
//     first); further requests wait in a small queue entry of their own.
//     Connections are kept and reused across calls.
//   - every URL in a failure text is quoted as Go's %q quotes it.
//
// Bodies live in ordinary heap strings; the client changes no allocator
// setting of the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace httpclient {

// The overall time limit of every exchange started after this call.
// Zero means no limit (libcurl's default). Thread-safe.
void SetOverallTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds OverallTimeout();

// The outcome of one GET.
//
//   error empty, readError empty   the whole answer arrived; body holds it.
//   error set                      no answer arrived (bad URL, no such host,
//                                  refused, TLS failure, time-out before the
//                                  head, redirect limit, closed without an
//                                  answer, body over the limit). error reads
//                                  `Get "URL": cause` (`parse "URL": cause`
//                                  for a URL that cannot be read); body is
//                                  empty.
//   readError set                  the head arrived but the body broke off
//                                  (time-out, reset, cut short). body keeps
//                                  the bytes read; readError names the cause.
struct Response {
    std::string error;
    std::string readError;
    long status = 0;   // the final answer's status, 0 when none arrived
    bool cancelled = false;  // its Group was stopped: error is empty if it never went out
    std::string body;  // with 64 bytes of spare capacity after it (a JSON parser reads it in place)
};

// The most requests on the wire at once, process-wide. Thread-safe; a lower
// value takes effect as requests end. The default, 256, is the fastest of a
// mirror run: 64 clients of 20-entry pages made 512, 561, 725, 811, 781 and
// 573 pages/s with 32, 64, 128, 256, 512 and 1024 (bench/catalogue:
// catalogue_bench URL 30 64 N, loopback, one run each).
void SetMaxInFlight(long n);

namespace detail {
struct GroupState;
}

// Requests that belong to one task, such as a visitor's page. They go to one
// lane, and they share:
//   - a deadline: an exchange still running then ends with Go's words for a
//     context deadline (`Get "URL": context deadline exceeded`, or readError
//     "context deadline exceeded" when its head had come), unless the overall
//     time-out ends it first;
//   - a stop token: once stop is requested, the group's requests that are
//     not yet on the wire end at once with `cancelled` set and no error, and
//     those on the wire are abandoned: they end at once with `cancelled` set
//     and the error `Get "URL": context canceled`; later Gets of the group
//     end at once, on the calling thread, as not sent;
//   - turns: when all in-flight slots are taken, a slot that frees goes to
//     the waiting group with the fewest requests on the wire (among equals,
//     the one served longest ago: round robin), so a group of twenty that
//     comes while groups of a thousand hold every slot gets the next twenty
//     that free up;
//   - decoding: a compressed answer whose group stops while it waits for a
//     decoding thread ends undecoded, as abandoned.
// Requests without a group take their turns as one group of their own.
// Copies share the group; its stop callback lives as long as the last copy.
class Group {
public:
    explicit Group(std::stop_token stop = {},
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    struct Registration;

private:
    friend void Get(std::string, std::function<void(Response)>, const Group&);
    friend void GetEach(std::vector<std::string>, std::function<void(size_t, Response)>, const Group&);
    std::shared_ptr<Registration> reg_;
};

// The lane with the fewest requests in flight, for requests that belong
// together. Any int is accepted by Get (taken modulo the lane count); a
// negative one picks the least loaded lane for this request alone.
int PickLane();

// Starts a GET of `url` now. `done` is called exactly once, on one of the
// client's threads, when the exchange has ended either way.
void Get(std::string url, std::function<void(Response)> done, int lane = -1);
void Get(std::string url, std::function<void(Response)> done, const Group& group);

// GETs of every URL of `urls` in `group`, as many Gets would make them; while
// they wait for their turns they cost their URLs alone. `done(i, r)` is
// called once for each, for urls[i], in no fixed order.
void GetEach(std::vector<std::string> urls, std::function<void(size_t, Response)> done, const Group& group);

// Coroutine form of Get: the awaiting coroutine holds no thread while the
// exchange runs and resumes on its own executor.
template <class Where = int, class CompletionToken = boost::asio::use_awaitable_t<>>
auto AsyncGet(std::string url, Where where = -1, CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(Response)>(
        [where](auto handler, std::string u) {
            // std::function needs a copyable callable; the handler is
            // move-only, so it travels in a shared_ptr. The callback holds
            // outstanding work on the executor until the client drops it
            // (after the post has returned), so that the executor's run()
            // cannot end, and its context be destroyed, during the post.
            auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            Get(
                std::move(u),
                [h, ex](Response r) {
                    boost::asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
                },
                where);
        },
        token, std::move(url));
}

// Starts the GET and waits for it on the calling thread.
Response GetBlocking(const std::string& url, int lane = -1);

// Process-wide counters since start, summed over the lanes at the call:
// exchanges ended whole (ok) or not (error: no answer or a broken body), the
// bytes received on the wire (heads and bodies as sent, before decoding),
// and how long exchanges took from submission to their end.
struct Stats {
    // Upper bounds (seconds) of the duration buckets; a last bucket takes the rest.
    static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10,  30};
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
    std::uint64_t wireBytes = 0;
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // not cumulative
    double durationSum = 0;  // seconds
};
Stats Snapshot();

}  // namespace httpclient
