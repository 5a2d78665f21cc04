// The process-wide HTTPS client: asynchronous GETs on one libcurl multi handle.
//
// One client serves the whole process. Its multi handle is driven by a thread
// of its own (curl_multi_poll, woken by curl_multi_wakeup when a request is
// submitted), started on the first request. Requests may be submitted from
// any thread; nothing bounds how many are in flight.
//
//   httpclient::SetOverallTimeout(std::chrono::seconds(30));   // in main, first
//
//   // callback form: `done` runs on the client's thread; keep it short
//   // (post the work to an executor of your own).
//   httpclient::Get(url, [](httpclient::Response r) { ... });
//
//   // coroutine form: resumes on the awaiting coroutine's executor. Make the
//   // awaitable in a statement of its own: g++ 12 may destroy temporaries of
//   // a co_await expression twice.
//   auto get = httpclient::AsyncGet(url);
//   httpclient::Response r = co_await std::move(get);
//
//   // blocking form, for code that runs before any io_context (never call it
//   // on an io_context's thread).
//   httpclient::Response r = httpclient::GetBlocking(url);
//
// Every request is a plain GET of the URL as given, with no headers of ours:
// libcurl sends only its own Host and "Accept: */*". Its behaviour:
//   - the overall time-out (SetOverallTimeout, read when each request starts)
//     bounds the whole exchange: connecting, redirects and the whole body;
//   - redirects are followed for up to 10 requests in one chain; a tenth
//     answer that redirects again fails with "stopped after 10 redirects";
//   - only http and https, on the first request and on every redirect;
//   - the status is not consulted: any answer's body is read whole;
//   - certificates are verified against the system trust store, or against
//     SSL_CERT_FILE / SSL_CERT_DIR when these are set;
//   - proxies come from HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy
//     (loopback addresses are never proxied);
//   - HTTP/2 where the server offers it, new requests waiting to multiplex on
//     the one connection to a host rather than opening more; against a server
//     that answers HTTP/1.x the client switches to a pool of connections per
//     host. Connections are kept and reused across calls.
//
// On its first use the client fixes glibc's mmap threshold at 128 KiB
// (mallopt), for the whole process, so that every large body's memory goes
// back to the system as soon as the body is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
//                                  answer). error reads `Get "URL": cause`;
//                                  body is empty.
//   readError set                  the head arrived but the body broke off
//                                  (time-out, reset, cut short). body keeps
//                                  the bytes read; readError names the cause.
struct Response {
    std::string error;
    std::string readError;
    long status = 0;   // the final answer's status, 0 when none arrived
    std::string body;  // with 64 bytes of spare capacity when the length was announced
};

// Starts a GET of `url` now. `done` is called exactly once, on the client's
// own thread, when the exchange has ended either way.
void Get(std::string url, std::function<void(Response)> done);

// Coroutine form of Get: the awaiting coroutine holds no thread while the
// exchange runs and resumes on its own executor.
template <class CompletionToken = boost::asio::use_awaitable_t<>>
auto AsyncGet(std::string url, CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(Response)>(
        [](auto handler, std::string u) {
            // std::function needs a copyable callable; the handler is
            // move-only, so it travels in a shared_ptr. The callback holds
            // outstanding work on the executor until the client drops it
            // (after the post has returned), so that the executor's run()
            // cannot end, and its context be destroyed, during the post.
            auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            Get(std::move(u), [h, ex](Response r) {
                boost::asio::post(ex, [h, r = std::move(r)]() mutable {
                    std::move(*h)(std::move(r));
                });
            });
        },
        token, std::move(url));
}

// Starts the GET and waits for it on the calling thread.
Response GetBlocking(const std::string& url);

}  // namespace httpclient
