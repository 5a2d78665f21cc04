// The server's face: listening, the accept loop, ListenAndServe and
// Shutdown. The rest is in pool.cpp (the pool threads), recycle.cpp,
// polling.cpp, session.cpp (one connection), conn.cpp (its deadline),
// exchange.cpp (reading a body), send.cpp and sendfile.cpp (writing an
// answer), head_checks.cpp.
#include "http/server_impl.hpp"

#include "log/log.hpp"
#include "unicase/case.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <stdexcept>

namespace httpserver {

// ListenAndServe runs serve(), which opens the acceptor, starts the threads on the first call,
// then sleeps on cv until accept_loop clears `accepting`. accept_loop runs on ioc's thread and
// hands each socket to a pool thread. Shutdown and the destructor set `shutting_down` and
// `closing` under mu, have ioc close the acceptor, and wait on the same cv before they stop the
// pool. Failures travel as text, and an empty string means success or a requested stop.
std::string error_text(error_code ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    return unicase::LowerInitial(ec.message());
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return s + ":" + std::to_string(ep.port());
}

// Returns "" with `acc` listening and `port` set, else the error text. The address is split at its
// last colon, so "[::1]:8080" gives the host "::1" and the port "8080".
std::string Server::Impl::open(tcp::acceptor& acc) {
    const std::string& addr = opt.address;
    std::string host, portstr;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return "listen tcp " + addr + ": missing port in address";
    host = addr.substr(0, colon);
    portstr = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long portnum = 0;
    try {
        std::size_t used = 0;
        // An empty port counts as 0, which lets the system choose one. stoul stops at the first
        // character that is no digit, so `used` exposes "80x"; a name such as "http" makes it
        // throw.
        portnum = portstr.empty() ? 0 : std::stoul(portstr, &used);
        if (used != portstr.size() || portnum > 65535) throw std::invalid_argument("port");
    } catch (const std::exception&) {
        return "listen tcp " + addr + ": unknown port";
    }

    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        candidates.emplace_back(asio::ip::address_v6::any(), portnum);
        candidates.emplace_back(asio::ip::address_v4::any(), portnum);
    } else {
        error_code ec;
        auto a = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(a, portnum);
        } else {
            tcp::resolver r(ioc);
            auto res = r.resolve(host, portstr, ec);
            if (ec) return "listen tcp " + addr + ": lookup " + host + ": " + error_text(ec);
            for (const auto& e : res) candidates.push_back(e.endpoint());
        }
    }

    std::string err;
    // The first candidate that binds is the only one listened on. A name with several addresses
    // moves on to the next when one cannot be opened or bound, and `err` keeps the last failure.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& ep = candidates[i];
        error_code ec;
        acc.open(ep.protocol(), ec);
        if (ec) {
            err = "listen tcp " + addr + ": socket: " + error_text(ec);
            continue;
        }
        // Must come before bind: it lets the IPv6 wildcard socket take IPv4 clients too. The
        // result of both options is ignored, as bind overwrites `ec`.
        if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        acc.bind(ep, ec);
        if (ec) {
            err = "listen tcp " + addr + ": bind: " + error_text(ec);
            acc.close();
            // Without IPv6 the wildcard falls back to IPv4; a taken port does not.
            if (host.empty() && ec != asio::error::address_family_not_supported &&
                ec != boost::system::errc::address_not_available)
                return err;
            continue;
        }
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acc.close();
            return "listen tcp " + addr + ": listen: " + error_text(ec);
        }
        // Read back from the socket, since a requested port 0 has become a real one by now.
        port = acc.local_endpoint().port();
        return "";
    }
    return err.empty() ? "listen tcp " + addr + ": no address" : err;
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
    asio::steady_timer pause(ioc);
    std::chrono::milliseconds backoff{0};
    // Connections are taken without blocking once the listener is readable,
    // each into the context of the pool thread whose turn it is at that
    // moment: a pending accept never holds a context that may be replaced
    // before a client comes. Reset connections are skipped.
    error_code oec;
    acc->non_blocking(true, oec);
    // Makes asio report an aborted connection instead of retrying inside accept, so each one
    // counts towards the batch below.
    acc->set_option(tcp::acceptor::enable_connection_aborted(true), oec);
    constexpr int kBatch = 64;  // then the context's other work gets a turn
    for (;;) {
        error_code ec;
        for (int taken = 0; taken < kBatch; ++taken) {
            // Chosen before the accept because a socket is tied to its context when it is
            // constructed.
            Worker& w = pick();
            tcp::socket sock(*w.ctx);
            acc->accept(sock, ec);
            // The queue is empty. Clearing `ec` leads to the wait for readability below, not to
            // the back-off.
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                break;
            }
            if (ec == asio::error::connection_aborted || ec.value() == EPROTO) {
                ec = {};
                continue;
            }
            if (ec) break;
            backoff = std::chrono::milliseconds(0);
            hand_out(w, std::move(sock));
        }
        // Failures in a row pause for 5, 10, 20 ms and so on up to 1000 ms; one accepted
        // connection resets that.
        if (ec) {
            // Out of descriptors and the like: log, pause, try again.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            qvlog::Print("http: accept error: " + error_text(ec) + "; retrying in " +
                         std::to_string(backoff.count()) + "ms");
            pause.expires_after(backoff);
            auto paused = pause.async_wait(use_tuple);
            co_await std::move(paused);
        } else {
            // After a full batch with clients still queued this completes promptly, but by way of
            // ioc, which lets its other handlers run.
            auto wait = acc->async_wait(tcp::acceptor::wait_read, use_tuple);
            co_await std::move(wait);
        }
        if (closing || !acc->is_open()) break;
    }
    error_code ec;
    acc->close(ec);
    {
        // Cleared under mu, so that a waiter cannot test the flag and then miss the notification.
        std::lock_guard lk(mu);
        accepting = false;
    }
    cv.notify_all();
}

// Called with mu held, which guards `acceptor`. The close is posted because accept_loop uses the
// acceptor on ioc's thread; the copied pointer keeps it alive until then.
void Server::Impl::close_acceptor() {
    if (!acceptor) return;
    auto acc = acceptor;
    asio::post(ioc, [acc] {
        error_code ec;
        acc->cancel(ec);
        acc->close(ec);
    });
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
    Impl& m = *impl_;
    {
        // Let a ListenAndServe still running elsewhere return before the
        // server goes away.
        std::unique_lock lk(m.mu);
        m.shutting_down = true;
        m.closing = true;
        m.close_acceptor();
        // The wait releases mu, which accept_loop and ListenAndServe need in order to finish.
        m.cv.wait_for(lk, std::chrono::seconds(2), [&] { return m.in_serve == 0; });
    }
    // Called without mu, since stop_pool takes it and joins threads that take it as well.
    m.stop_pool();
}

const ServerOptions& Server::options() const { return impl_->opt; }
void Server::SetHandler(Handler handler) { impl_->handler = std::move(handler); }
unsigned short Server::port() const { return impl_->port; }
std::size_t Server::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}
std::size_t Server::threads_replaced() const {
    std::lock_guard lk(impl_->mu);
    return impl_->replaced;
}

const std::string& Server::start_error() const { return impl_->start_error; }

std::string Server::ListenAndServe() {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        ++m.in_serve;
    }
    std::string r = serve();
    std::lock_guard lk(m.mu);
    --m.in_serve;
    // Notified with mu still held: the destructor cannot get past its wait, and destroy cv, before
    // this call is over.
    m.cv.notify_all();
    return r;
}

std::string Server::serve() {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        if (m.shutting_down) return "";
        if (!m.start_error.empty()) return m.start_error;
        if (m.accepting) return "http: server already listening";
    }
    auto acc = std::make_shared<tcp::acceptor>(m.ioc);
    // Done without mu, as a name lookup may block. A shutdown can arrive meanwhile, hence the
    // second test of `shutting_down` below.
    if (std::string err = m.open(*acc); !err.empty()) return err;
    // A server that could accept almost nothing would listen and answer
    // nobody: refuse to start instead, and say why.
    if (auto [open, limit] = descriptors(); open + kSpareDescriptors > limit) {
        error_code ec;
        acc->close(ec);
        return "listen tcp " + m.opt.address + ": too few file descriptors to serve: " + descriptor_text() +
               ", " + std::to_string(kSpareDescriptors) + " more needed";
    }
    {
        std::unique_lock lk(m.mu);
        if (m.shutting_down) {
            error_code ec;
            acc->close(ec);
            return "";
        }
        m.accepting = true;
        m.acceptor = acc;
        // Runs with mu held, so the callback must not call methods that lock it, such as
        // open_connections or Shutdown. The socket already listens, and early clients queue until
        // accept_loop starts.
        if (m.opt.on_listening) m.opt.on_listening(m.opt.address, m.port);
        // Threads are started once; a later call, after an accept loop has ended, uses them again.
        // The work guard keeps ioc running in between.
        if (!m.started) {
            m.started = true;
            for (auto& w : m.pool) m.start(*w);
            m.accept_work.emplace(asio::make_work_guard(m.ioc));
            m.accept_thread = std::thread([&m] { run_context(m.ioc); });
        }
        asio::co_spawn(m.ioc, m.accept_loop(acc), asio::detached);
        asio::co_spawn(m.ioc, m.retire_idle(), asio::detached);
        // accept_loop cannot clear the flag before this wait releases mu, so its end is not
        // missed.
        m.cv.wait(lk, [&] { return !m.accepting; });
        m.acceptor.reset();
        if (m.shutting_down) return "";
    }
    return "http: accept loop ended";
}

// Returns "" once the accept loop and all connections have ended and the pool is stopped. Past the
// deadline the pool is left running, so busy connections can still finish.
std::string Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    Impl& m = *impl_;
    std::unique_lock lk(m.mu);
    m.shutting_down = true;
    m.closing = true;
    m.close_acceptor();
    // Close the connections that wait for a request; busy ones close after
    // their current answer, since `closing` turns keep-alive off.
    for (Conn* c : m.conns) {
        // The set holds plain pointers; the shared one, taken under mu, keeps the connection alive
        // until the posted handler has run.
        auto sp = c->shared_from_this();
        asio::post(sp->socket.get_executor(), [sp] {
            // Tested on the connection's own executor, so one that has received a request in the
            // meantime is left to answer it.
            if (!sp->idle) return;
            error_code ec;
            sp->socket.shutdown(tcp::socket::shutdown_both, ec);
            sp->socket.close(ec);
        });
    }
    bool done = m.cv.wait_until(lk, deadline, [&] { return !m.accepting && m.conns.empty(); });
    if (!done) return "context deadline exceeded";
    lk.unlock();
    m.stop_pool();
    return "";
}

}  // namespace httpserver
