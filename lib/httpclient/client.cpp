#include "httpclient/client.hpp"

#include "cpus/cpus.hpp"
#include "unicase/case.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "goquote/quote.hpp"
#include "httpclient/decode.hpp"
#include "httpclient/target.hpp"
#include "log/log.hpp"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using detail::GetError;
using detail::Target;

std::atomic<long long> g_timeout_ms{0};

// The most one answer body may hold.
constexpr size_t kBodyLimit = size_t(64) << 20;
constexpr const char* kBodyLimitCause = "http: response body larger than the limit of 64 MiB";

// Spare capacity after a body (simdjson's padding is 64 bytes).
constexpr size_t kBodySlack = 64;

// Requests a lane runs at once against one host that multiplexes (or whose
// protocol is not known yet): about one connection's worth of streams, which
// keeps the bodies held at once few.
constexpr long kStreamsPerHost = 128;

// libcurl refuses an answer whose head holds a line over 100 KiB
// (CURL_MAX_HTTP_HEADER); Go's client would take it.
constexpr const char* kHeadLimitCause =
    "net/http: server response headers exceeded the client's limit of 102400 bytes for one header line";

constexpr const char* kHeadTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
// libcurl's HTTP/2 layer (nghttp2) cannot send a head block over 64 KiB, so
// a URL near that goes out over HTTP/1.1, on a connection of its own, as long
// as libcurl can carry its head there (1 MiB); a longer one fails at once.
constexpr size_t kHTTP2URLLimit = 60000;
constexpr size_t kURLLimit = 1000000;

// A group's deadline, as Go words a request context's.
constexpr const char* kContextDeadline = "context deadline exceeded";
constexpr const char* kContextCanceled = "context canceled";

// A request that waits for its turn: what it costs while it waits.
struct Pending {
    std::string url;
    std::function<void(Response)> done;
    Clock::time_point deadline;
    Clock::time_point submitted;
    bool groupDeadline = false;  // the deadline is its group's, not the overall time-out
    int lane = -1;
    std::shared_ptr<detail::GroupState> group;
};

// Requests submitted together (GetEach): while they wait, each costs its URL
// alone; a Pending is made for one when its turn comes.
struct Batch : std::enable_shared_from_this<Batch> {
    std::vector<std::string> urls;
    size_t next = 0;  // urls before it have gone out or ended
    std::function<void(size_t, Response)> done;
    Clock::time_point deadline;
    Clock::time_point submitted;
    bool groupDeadline = false;
    int lane = -1;
    std::shared_ptr<detail::GroupState> group;

    bool Empty() const { return next == urls.size(); }
    Pending Take() {
        size_t i = next++;
        Pending p;
        p.url = std::move(urls[i]);
        p.done = [self = shared_from_this(), i](Response r) { self->done(i, std::move(r)); };
        p.deadline = deadline;
        p.submitted = submitted;
        p.groupDeadline = groupDeadline;
        p.lane = lane;
        p.group = group;
        return p;
    }
};

// What left the Scheduler's queues without a slot: single requests, and
// batches whose entries from `next` on never went out.
struct Unsent {
    std::vector<Pending> requests;
    std::vector<std::shared_ptr<Batch>> batches;
};

}  // namespace

namespace detail {
// What the requests of one Group share.
struct GroupState {
    Clock::time_point deadline = Clock::time_point::max();
    int lane = -1;
    std::atomic<bool> stopped{false};
    // The rest is guarded by the Scheduler's mutex. Its requests waiting for
    // an in-flight slot, single ones first, each queue in submission order
    // (so deadlines never decrease along it):
    std::deque<Pending> waiting;
    std::deque<std::shared_ptr<Batch>> batches;
    long onWire = 0;  // its requests holding a slot
    // Its place among the waiting groups, while it has requests waiting.
    bool inTurn = false;
    std::uint64_t turn = 0;

    bool HasWaiting() const { return !waiting.empty() || !batches.empty(); }
};
}  // namespace detail

namespace {
using detail::GroupState;

std::atomic<long> g_maxInFlight{256};

// The process-wide bound on requests on the wire, and the order in which
// waiting groups take the slots that free up: the group with the fewest
// requests on the wire first, and among equals the one served longest ago.
// A visitor's twenty details thus go out within about twenty freed slots
// even while a few groups of a thousand hold the rest; with every group at
// the same count this is plain round robin, one request of each in turn.
class Scheduler {
public:
    // p may go out now (it has a slot), or it waits for its group's turn.
    std::optional<Pending> Enter(Pending p) {
        std::lock_guard<std::mutex> lock(mu_);
        GroupState& g = *p.group;
        if (FreeSlot(g)) return p;
        g.waiting.push_back(std::move(p));
        Queue(g);
        return std::nullopt;
    }

    // The batch's requests that may go out now; the rest wait their turns.
    std::vector<Pending> Enter(const std::shared_ptr<Batch>& b) {
        std::vector<Pending> now;
        std::lock_guard<std::mutex> lock(mu_);
        GroupState& g = *b->group;
        while (!b->Empty() && FreeSlot(g)) now.push_back(b->Take());
        if (!b->Empty()) {
            g.batches.push_back(b);
            Queue(g);
        }
        return now;
    }

    // A request of `g` on the wire ended; its slot goes to the next waiting one.
    std::optional<Pending> Leave(GroupState& g) {
        std::lock_guard<std::mutex> lock(mu_);
        --inFlight_;
        if (g.inTurn) {  // fewer on the wire: it moves up, keeping its place among equals
            waiting_.erase(KeyOf(g));
            --g.onWire;
            waiting_.insert(KeyOf(g));
        } else {
            --g.onWire;
        }
        if (waiting_.empty() || inFlight_ >= g_maxInFlight.load(std::memory_order_relaxed)) return std::nullopt;
        ++inFlight_;
        return TakeTurn();
    }

    // The waiting requests of a stopped group.
    Unsent DropGroup(GroupState& g) {
        std::lock_guard<std::mutex> lock(mu_);
        Unsent out;
        for (auto& p : g.waiting) out.requests.push_back(std::move(p));
        g.waiting.clear();
        out.batches.assign(g.batches.begin(), g.batches.end());
        g.batches.clear();
        Unqueue(g);
        return out;
    }

    // The waiting requests whose deadline has come, at most every 50 ms.
    Unsent Expired(Clock::time_point now) {
        Unsent out;
        std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
        if (!lock || now < nextSweep_) return out;
        nextSweep_ = now + std::chrono::milliseconds(50);
        std::vector<GroupState*> emptied;
        for (const Key& k : waiting_) {
            GroupState& g = *std::get<2>(k);
            while (!g.waiting.empty() && g.waiting.front().deadline <= now) {
                out.requests.push_back(std::move(g.waiting.front()));
                g.waiting.pop_front();
            }
            while (!g.batches.empty() && g.batches.front()->deadline <= now) {
                out.batches.push_back(std::move(g.batches.front()));
                g.batches.pop_front();
            }
            if (!g.HasWaiting()) emptied.push_back(&g);
        }
        for (GroupState* g : emptied) Unqueue(*g);
        return out;
    }

private:
    // Waiting groups by (requests on the wire, turn taken), least first.
    using Key = std::tuple<long, std::uint64_t, GroupState*>;
    static Key KeyOf(GroupState& g) { return {g.onWire, g.turn, &g}; }

    // Takes a slot for g when one is free and nobody waits for one.
    bool FreeSlot(GroupState& g) {
        if (!waiting_.empty() || inFlight_ >= g_maxInFlight.load(std::memory_order_relaxed)) return false;
        ++inFlight_;
        ++g.onWire;
        return true;
    }

    void Queue(GroupState& g) {
        if (g.inTurn) return;
        g.inTurn = true;
        g.turn = ++turns_;
        waiting_.insert(KeyOf(g));
    }

    void Unqueue(GroupState& g) {
        if (!g.inTurn) return;
        waiting_.erase(KeyOf(g));
        g.inTurn = false;
    }

    // The next request of the first waiting group, which holds the slot just
    // taken; the group goes behind its equals.
    Pending TakeTurn() {
        GroupState& g = *std::get<2>(*waiting_.begin());
        waiting_.erase(waiting_.begin());
        g.inTurn = false;
        Pending p;
        if (!g.waiting.empty()) {
            p = std::move(g.waiting.front());
            g.waiting.pop_front();
        } else {
            p = g.batches.front()->Take();
            if (g.batches.front()->Empty()) g.batches.pop_front();
        }
        ++g.onWire;
        if (g.HasWaiting()) Queue(g);
        return p;
    }

    std::mutex mu_;
    long inFlight_ = 0;
    std::set<Key> waiting_;
    std::uint64_t turns_ = 0;
    Clock::time_point nextSweep_{};
};

Scheduler& SharedScheduler() {
    static Scheduler* s = new Scheduler;  // never destroyed, as the lanes
    return *s;
}

// Hands a request that has its slot to its lane (defined with Client).
void Dispatch(Pending p);

// The group of requests submitted without one.
const std::shared_ptr<GroupState>& Ungrouped() {
    static auto* g = new std::shared_ptr<GroupState>(std::make_shared<GroupState>());
    return *g;
}

// A lane's share of Stats: written by its own thread only, read by Snapshot.
struct LaneStats {
    std::atomic<std::uint64_t> ok{0}, errors{0}, wireBytes{0}, nanos{0};
    std::array<std::atomic<std::uint64_t>, Stats::kBounds.size() + 1> buckets{};

    void Add(std::atomic<std::uint64_t>& c, std::uint64_t n) {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void Ended(const Response& r, Clock::duration took) {
        Add(r.error.empty() && r.readError.empty() ? ok : errors, 1);
        Add(nanos, static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count()));
        double secs = std::chrono::duration<double>(took).count();
        size_t i = 0;
        while (i < Stats::kBounds.size() && secs > Stats::kBounds[i]) ++i;
        Add(buckets[i], 1);
    }
};

// One host (scheme, name, port) as a lane sees it.
struct Host {
    enum Protocol { Unknown, HTTP1, HTTP2 } protocol = Unknown;
    long active = 0;  // requests of this lane on the wire to it
    std::deque<Pending> waiting;
};

// Exchanges that ended whole on the wire and then failed to decode: Stats
// counts them as errors.
std::atomic<std::uint64_t> g_decodeFailures{0};

// Undoes the body's codings, in order. A body that decodes past the cap
// fails the exchange as an over-long raw body does; one that does not decode
// keeps what did, with the cause as its read error (unless the body had
// already broken off on the wire: that cause stays).
void UndoCodings(Response& r, const std::vector<detail::Coding>& codings, const std::string& url) {
    std::string out;
    for (detail::Coding c : codings) {
        bool over = false;
        std::string err = detail::Decode(c, r.body, kBodyLimit, kBodySlack, out, over);
        if (over) {
            r = Response{};
            r.error = GetError(url, kBodyLimitCause);
            return;
        }
        r.body.swap(out);
        if (!err.empty()) {
            if (r.readError.empty()) r.readError = std::move(err);
            return;
        }
    }
}

// The threads that decode compressed bodies, started with the first one:
// inflating the 137 MB of a whole catalogue takes a core a third of a
// second, which an I/O thread cannot spare while its transfers run.
class Decoders {
public:
    void Post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mu_);
        if (threads_ == 0) Start();
        jobs_.push_back(std::move(job));
        cv_.notify_one();
    }

private:
    void Start() {
        threads_ = std::clamp(static_cast<int>(cpus::Usable() / 2), 1, 4);
        for (int i = 0; i < threads_; ++i)
            std::thread([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock<std::mutex> lock(mu_);
                        cv_.wait(lock, [this] { return !jobs_.empty(); });
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    job();
                }
            }).detach();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
};

Decoders& SharedDecoders() {
    static Decoders* d = new Decoders;  // never destroyed, as the lanes
    return *d;
}

class Lane;

// A request on the wire.
struct Transfer {
    Lane* lane = nullptr;
    Host* host = nullptr;
    CURL* easy = nullptr;
    std::string url;  // the URL of the current request, as failure lines name it
    Target target;
    std::function<void(Response)> done;
    Clock::time_point deadline;
    Clock::time_point submitted;
    bool groupDeadline = false;
    std::shared_ptr<GroupState> group;
    int requests = 1;
    bool answered = false;  // a byte of the current request's answer has come
    bool resent = false;    // the current request was sent again on a new connection
    bool http1Only = false;  // the current request's URL is too long for HTTP/2  // requests made in this chain
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    // The answer being received: a redirect's head or an interim 1xx head
    // does not count as the answer.
    long lineStatus = 0;
    std::string location;
    bool headEnded = false;  // the current answer's head has been read whole
    bool follow = false;     // the current answer is a redirect to follow
    bool overLimit = false;  // the body passed kBodyLimit
    std::string encoding;    // the current answer's Content-Encoding fields, joined
    // The current answer's Content-Length values, quoted as Go lists them,
    // and whether they differ (the answer is then refused).
    std::vector<std::string> lengths;
    bool lengthsDiffer = false;
};


std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The trust anchors from the environment: SSL_CERT_FILE when it names a
// readable file, and SSL_CERT_DIR; without them, the system store. One that
// cannot be read is passed over with a line, once, as Go passes over it.
void SetTrust(CURL* e) {
    std::string f = Env("SSL_CERT_FILE"), d = Env("SSL_CERT_DIR");
    if (!f.empty() && access(f.c_str(), R_OK) == 0) {
        curl_easy_setopt(e, CURLOPT_CAINFO, f.c_str());
    } else if (!f.empty()) {
        int err = errno;
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            qvlog::Print("SSL_CERT_FILE " + goquote::Quote(f) + " cannot be read (" + std::strerror(err) +
                         "): certificates are checked against " +
                         (d.empty() ? std::string("the system trust store") : "SSL_CERT_DIR " + goquote::Quote(d)));
    }
    if (!d.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, d.c_str());
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->follow) return len;  // a redirect's body is dropped
    if (t->resp.body.empty()) {
        // Room for the whole body at once when its length is announced, so
        // that growing it never holds twice its size, plus kBodySlack spare
        // bytes that let a JSON parser read the body in place.
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > curl_off_t(kBodyLimit)) {
            t->overLimit = true;
            return 0;
        }
        if (announced > 0) t->resp.body.reserve(static_cast<size_t>(announced) + kBodySlack);
    }
    std::string& body = t->resp.body;
    if (body.size() + len > kBodyLimit) {
        t->overLimit = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    // A body of unannounced length keeps its spare bytes too, as it grows.
    if (body.capacity() < body.size() + len + kBodySlack)
        body.reserve(std::max(2 * body.capacity(), body.size() + len + kBodySlack));
    body.append(data, len);
    return len;
}

// A header field's value without its line end and surrounding blanks.
std::string_view FieldValue(const char* data, size_t len, size_t nameLen) {
    std::string_view v(data + nameLen, len - nameLen);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

bool HasName(const char* data, size_t len, std::string_view nameColon) {
    return len >= nameColon.size() && unicase::EqualFoldASCII(std::string_view(data, nameColon.size()), nameColon);
}

bool IsFollowed(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->answered = true;
    if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A status line ("HTTP/1.1 302 Found", "HTTP/2 302"): a new answer.
        t->headEnded = false;
        t->follow = false;
        t->location.clear();
        t->encoding.clear();
        t->lengths.clear();
        const char* sp = static_cast<const char*>(std::memchr(data, ' ', len));
        t->lineStatus = sp ? std::atol(sp + 1) : 0;
        if (t->host && !t->http1Only) {
            if (len >= 7 && std::memcmp(data, "HTTP/1.", 7) == 0) t->host->protocol = Host::HTTP1;
            else if (len >= 6 && std::memcmp(data, "HTTP/2", 6) == 0) t->host->protocol = Host::HTTP2;
        }
    } else if (HasName(data, len, "location:")) {
        t->location = FieldValue(data, len, 9);
    } else if (HasName(data, len, "content-encoding:")) {
        if (!t->encoding.empty()) t->encoding += ", ";
        t->encoding += FieldValue(data, len, 17);
    } else if (HasName(data, len, "content-length:")) {
        // Two different lengths leave the body's end unknown: the answer is
        // refused, at once.
        std::string v(FieldValue(data, len, 15));
        for (const auto& seen : t->lengths)
            if (goquote::Quote(v) != seen) t->lengthsDiffer = true;
        t->lengths.push_back(goquote::Quote(v));
        if (t->lengthsDiffer) return 0;
    } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
        long s = t->lineStatus;
        if (s >= 100 && s < 200) return len;  // an interim answer; the real one follows
        t->headEnded = true;
        t->follow = IsFollowed(s) && !t->location.empty();
    }
    return len;
}

// Learns the protocol of every new TLS connection as soon as its handshake
// ends (ALPN), before any answer: a host that does not take "h2" cannot
// multiplex, and its requests must not wait for a connection in use.
void OnTLSInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    auto* h = static_cast<Host*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!h) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    h->protocol = len == 2 && std::memcmp(proto, "h2", 2) == 0 ? Host::HTTP2 : Host::HTTP1;
}

// Each connection gets a context of its own; it learns for the host of the
// transfer that opens it.
CURLcode OnSSLContext(CURL*, void* ctx, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // A connection made for a URL too long for HTTP/2 says nothing of the host.
    SSL_CTX_set_app_data(static_cast<SSL_CTX*>(ctx), t->http1Only ? nullptr : t->host);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), OnTLSInfo);
    return CURLE_OK;
}

// The errno of the transfer's last failed system call.
long OSError(Transfer& t) {
    long err = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
    return err;
}

// The peer reset the connection: its errno says so, or libcurl's message.
// The peer reset the connection: its errno says so, or libcurl's message.
bool ResetByPeer(Transfer& t) { return OSError(t) == ECONNRESET || std::strstr(t.errbuf, "reset by peer"); }

// libcurl's own words for a failure: its message of the transfer, else the code's.
std::string CurlCause(const Transfer& t, CURLcode rc) { return t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc); }

// The cause of an exchange that got no answer.
std::string NoAnswerCause(Transfer& t, CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return t.groupDeadline ? kContextDeadline : kHeadTimeout;
    case CURLE_GOT_NOTHING:
        return "EOF";
    case CURLE_COULDNT_CONNECT:
        if (OSError(t) == ECONNREFUSED) return "connection refused";
        break;
    case CURLE_OUT_OF_MEMORY:
        // What libcurl reports for an answer's head line over its limit.
        if (t.errbuf[0] == 0 && t.answered) return kHeadLimitCause;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        return "dial tcp: lookup " + t.target.host + ": no such host";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        // A peer that refuses a long URL may close before it has all of it.
        if (rc == CURLE_SEND_ERROR && t.http1Only)
            return "the peer closed the connection while the URL of " + std::to_string(t.target.wire.size()) +
                   " bytes was being sent";
        if (ResetByPeer(t)) return "connection reset by peer";
        // A kept connection that closed before answering, and every fresh
        // one libcurl tried after it: closed without an answer.
        if (std::strstr(t.errbuf, "Connection died")) return "EOF";
        break;
    default:
        break;
    }
    return CurlCause(t, rc);
}

// The cause of a body that broke off after the head arrived.
std::string ReadCause(Transfer& t, CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return t.groupDeadline ? kContextDeadline : kBodyTimeout;
    case CURLE_PARTIAL_FILE:
        return "unexpected EOF";
    case CURLE_RECV_ERROR:
        if (ResetByPeer(t)) return "connection reset by peer";
        break;
    default:
        break;
    }
    return CurlCause(t, rc);
}

class Lane {
public:
    explicit Lane(long connections) : connections_(connections) {
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerHost);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, connections);
        std::thread([this] { Run(); }).detach();
    }

    void Submit(Pending p) {
        load.fetch_add(1, std::memory_order_relaxed);
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wasEmpty = incoming_.empty();
            incoming_.push_back(std::move(p));
        }
        // One wake-up per batch: the I/O thread takes the whole queue.
        if (wasEmpty) curl_multi_wakeup(multi_);
    }

    // Abandons the group's requests: called once its stop is requested.
    void Stop(std::shared_ptr<GroupState> g) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stops_.push_back(std::move(g));
        }
        curl_multi_wakeup(multi_);
    }

    // Ends requests that waited for a slot and never reached a lane: those
    // of a stopped group without a word, those whose deadline came with its
    // words.
    void EndUnsent(Unsent u, bool stopped) {
        auto outcome = [&](const std::string& url, bool groupDeadline, Clock::time_point submitted) {
            Response r;
            if (stopped) {
                r.cancelled = true;
            } else {
                r.error = GetError(url, groupDeadline ? kContextDeadline : kHeadTimeout);
                stats.Ended(r, Clock::now() - submitted);
            }
            return r;
        };
        for (Pending& p : u.requests) p.done(outcome(p.url, p.groupDeadline, p.submitted));
        for (auto& b : u.batches)
            for (size_t i = b->next; i < b->urls.size(); ++i) b->done(i, outcome(b->urls[i], b->groupDeadline, b->submitted));
    }

    // Requests submitted to this lane and not yet ended.
    std::atomic<long> load{0};
    LaneStats stats;

private:
    static std::string HostKey(const Target& t) { return t.scheme + "://" + t.host + ":" + t.port; }

    // Ends a request that holds a slot: the slot passes on, then `done` runs.
    void End(std::function<void(Response)>& done, Response r, Clock::time_point submitted, GroupState& group) {
        if (!(r.cancelled && r.error.empty())) stats.Ended(r, Clock::now() - submitted);
        load.fetch_sub(1, std::memory_order_relaxed);
        if (auto next = SharedScheduler().Leave(group)) Dispatch(std::move(*next));
        done(std::move(r));
    }

    void EndWithError(Pending& p, std::string error) {
        Response r;
        r.error = std::move(error);
        End(p.done, std::move(r), p.submitted, *p.group);
    }

    static Response CancelledResponse(std::string error = {}) {
        Response r;
        r.cancelled = true;
        r.error = std::move(error);
        return r;
    }

    // A stopped group: its waiting requests end unsent, those on the wire
    // are taken off it and end as abandoned.
    void Abandon(GroupState& g) {
        EndUnsent(SharedScheduler().DropGroup(g), true);
        for (auto& [key, h] : hosts_) {
            for (auto it = h.waiting.begin(); it != h.waiting.end();) {
                if (it->group.get() != &g) {
                    ++it;
                    continue;
                }
                Pending p = std::move(*it);
                it = h.waiting.erase(it);
                End(p.done, CancelledResponse(), p.submitted, *p.group);
            }
        }
        std::vector<Transfer*> gone;
        for (Transfer* t : transfers_)
            if (t->group.get() == &g) gone.push_back(t);
        for (Transfer* t : gone) {
            curl_multi_remove_handle(multi_, t->easy);
            CountWire(t->easy);
            t->resp = CancelledResponse(GetError(t->url, kContextCanceled));
            Complete(t);
        }
    }

    // Takes a submitted request: a URL that cannot be requested ends here;
    // the rest wait in their host's queue for admission.
    void Intake(Pending p) {
        if (p.group->stopped.load()) return End(p.done, CancelledResponse(), p.submitted, *p.group);
        Target t = detail::ParseTarget(p.url);
        if (!t.error.empty()) return EndWithError(p, std::move(t.error));
        if (std::string e = TooLong(p.url, t); !e.empty()) return EndWithError(p, std::move(e));
        Host& h = hosts_[HostKey(t)];
        if (t.scheme == "http") h.protocol = Host::HTTP1;  // plain http is HTTP/1.1 here
        h.waiting.push_back(std::move(p));
    }

    static std::string TooLong(const std::string& url, const Target& t) {
        if (t.wire.size() <= kURLLimit) return "";
        return GetError(url, "URL of " + std::to_string(t.wire.size()) + " bytes is longer than the client's limit of " +
                                 std::to_string(kURLLimit) + " bytes");
    }

    long Limit(const Host& h) const { return h.protocol == Host::HTTP1 ? connections_ : kStreamsPerHost; }

    // Ends the waiting requests whose time is up, and puts as many of the
    // rest on the wire as the host takes.
    void Admit(Host& h, Clock::time_point now) {
        while (!h.waiting.empty() && h.waiting.front().deadline <= now) {
            Pending p = std::move(h.waiting.front());
            h.waiting.pop_front();
            EndWithError(p, GetError(p.url, p.groupDeadline ? kContextDeadline : kHeadTimeout));
        }
        while (!h.waiting.empty() && h.active < Limit(h)) {
            Pending p = std::move(h.waiting.front());
            h.waiting.pop_front();
            if (p.deadline <= now) {
                EndWithError(p, GetError(p.url, p.groupDeadline ? kContextDeadline : kHeadTimeout));
                continue;
            }
            auto t = std::make_unique<Transfer>();
            t->lane = this;
            t->host = &h;
            t->url = std::move(p.url);
            t->target = detail::ParseTarget(t->url);
            t->done = std::move(p.done);
            t->deadline = p.deadline;
            t->submitted = p.submitted;
            t->groupDeadline = p.groupDeadline;
            t->group = std::move(p.group);
            Start(t.release(), now);
        }
    }

    void Start(Transfer* t, Clock::time_point now) {
        CURL* e = curl_easy_init();
        t->easy = e;
        curl_easy_setopt(e, CURLOPT_PRIVATE, t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Redirects are followed here, by Go's rules (see Finish()).
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Every coding libcurl knows is asked for; the body comes as sent and
        // is decoded off this thread (see Complete()).
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
        SetTrust(e);
        t->host->active++;
        transfers_.insert(t);
        Send(t, now);
    }

    // Puts the transfer's current request on the wire.
    void Send(Transfer* t, Clock::time_point now) {
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, t->target.wire.c_str());
        t->http1Only = t->target.wire.size() > kHTTP2URLLimit;
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, t->http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
        long ms = 0;  // no limit
        if (t->deadline != Clock::time_point::max())
            ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - now).count());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
        // The proxy is chosen here, by Go's rules; "" means none.
        std::string proxy = detail::ProxyFor(t->target);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        // A request sent again goes on a connection of its own.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, t->resent ? 1L : 0L);
        t->errbuf[0] = 0;
        t->answered = false;
        t->lineStatus = 0;
        t->location.clear();
        t->headEnded = t->follow = false;
        curl_multi_add_handle(multi_, e);
    }

    void Complete(Transfer* t) {
        std::unique_ptr<Transfer> owned(t);
        transfers_.erase(t);
        t->host->active--;
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        std::vector<detail::Coding> codings;
        if (t->resp.error.empty() && !t->encoding.empty() && detail::ParseCodings(t->encoding, codings) &&
            !codings.empty()) {
            // The exchange is over (its slot passes on); the body is decoded
            // on a decoding thread, which then calls `done`. A body whose
            // group stopped while it waited for its turn there is dropped
            // undecoded, as an abandoned exchange: nobody wants it, and
            // decoding it would delay the bodies queued behind it.
            bool wasWhole = t->resp.readError.empty();
            std::function<void(Response)> decodeThenDone =
                [done = std::move(t->done), codings = std::move(codings), url = std::move(t->url), wasWhole,
                 group = t->group](Response r) mutable {
                    SharedDecoders().Post([done = std::move(done), codings = std::move(codings), url = std::move(url),
                                           wasWhole, group = std::move(group), r = std::move(r)]() mutable {
                        if (group && group->stopped.load()) {
                            r = CancelledResponse(GetError(url, kContextCanceled));
                            return done(std::move(r));
                        }
                        UndoCodings(r, codings, url);
                        if (wasWhole && !(r.error.empty() && r.readError.empty())) g_decodeFailures.fetch_add(1);
                        done(std::move(r));
                    });
                };
            return End(decodeThenDone, std::move(t->resp), t->submitted, *t->group);
        }
        End(t->done, std::move(t->resp), t->submitted, *t->group);
    }

    void CompleteWithError(Transfer* t, std::string error) {
        t->resp = Response{};
        t->resp.error = std::move(error);
        Complete(t);
    }

    // Takes the next request of a redirect chain.
    void Redirect(Transfer* t, Clock::time_point now) {
        if (t->requests >= 10) return CompleteWithError(t, GetError(t->location, "stopped after 10 redirects"));
        std::string perr;
        std::string next = detail::ResolveLocation(t->url, t->location, perr);
        if (next.empty())
            return CompleteWithError(
                t, GetError(t->url, "failed to parse Location header " + goquote::Quote(t->location) + ": " + perr));
        Target nt = detail::ParseTarget(next);
        if (!nt.error.empty()) return CompleteWithError(t, std::move(nt.error));
        if (std::string e = TooLong(next, nt); !e.empty()) return CompleteWithError(t, std::move(e));
        if (t->deadline <= now) return CompleteWithError(t, GetError(next, kHeadTimeout));
        Host& h = hosts_[HostKey(nt)];
        if (nt.scheme == "http") h.protocol = Host::HTTP1;
        if (&h != t->host) {
            t->host->active--;
            h.active++;
            t->host = &h;
        }
        t->url = std::move(next);
        t->target = std::move(nt);
        t->requests++;
        t->resent = false;
        t->resp.body.clear();
        Send(t, now);
    }

    void Finish(Transfer* t, CURLcode rc, Clock::time_point now) {
        curl_multi_remove_handle(multi_, t->easy);
        CountWire(t->easy);
        if (t->overLimit) return CompleteWithError(t, GetError(t->url, kBodyLimitCause));
        if (t->lengthsDiffer) {
            std::string got;
            for (const auto& l : t->lengths) got += (got.empty() ? "" : " ") + l;
            return CompleteWithError(t, GetError(t->url, "net/http: HTTP/1.x transport connection broken: http: message "
                                                         "cannot contain multiple Content-Length headers; got [" +
                                                             got + "]"));
        }
        // A redirect whose own body broke is followed all the same.
        if (t->headEnded && t->follow && rc != CURLE_OPERATION_TIMEDOUT) return Redirect(t, now);
        if (t->headEnded) t->resp.status = t->lineStatus;
        if (rc != CURLE_OK && ShouldResend(*t, rc, now)) {
            t->resent = true;
            return Send(t, now);
        }
        if (rc != CURLE_OK) {
            if (!t->headEnded) return CompleteWithError(t, GetError(t->url, NoAnswerCause(*t, rc)));
            t->resp.readError = ReadCause(*t, rc);
        }
        Complete(t);
    }

    // Whether a failed request goes out once more, on a new connection: as
    // Go's transport does, when the connection it went on had served before
    // and the peer closed it before a byte of the answer came. libcurl
    // reports such a close as a failed write or read, as nothing at all, or
    // (HTTP/2) as a partial file: the connection ended under a stream that
    // had no head yet.
    static bool ShouldResend(Transfer& t, CURLcode rc, Clock::time_point now) {
        if (t.resent || t.answered || now >= t.deadline) return false;
        if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING && rc != CURLE_PARTIAL_FILE)
            return false;
        long connects = -1;
        curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
        return connects == 0;  // the connection was one kept from before
    }

    // The bytes of the request just ended as they came off the connection:
    // its heads and its body before any content decoding.
    void CountWire(CURL* e) {
        long head = 0;
        curl_off_t body = 0;
        curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &head);
        curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &body);
        stats.Add(stats.wireBytes, static_cast<std::uint64_t>(std::max<long>(head, 0)) +
                                       static_cast<std::uint64_t>(std::max<curl_off_t>(body, 0)));
    }

    void Run() {
        for (;;) {
            std::vector<Pending> batch;
            std::vector<std::shared_ptr<GroupState>> stops;
            {
                std::lock_guard<std::mutex> lock(mu_);
                batch.swap(incoming_);
                stops.swap(stops_);
            }
            for (auto& p : batch) Intake(std::move(p));
            batch.clear();
            for (auto& g : stops) Abandon(*g);
            EndUnsent(SharedScheduler().Expired(Clock::now()), false);

            int running = 0;
            curl_multi_perform(multi_, &running);
            auto now = Clock::now();
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
                Finish(t, m->data.result, now);
            }

            // Admission, and the earliest deadline among those still waiting.
            bool admitted = false;
            auto wake = now + std::chrono::seconds(1);
            for (auto it = hosts_.begin(); it != hosts_.end();) {
                Host& h = it->second;
                long before = h.active;
                Admit(h, now);
                admitted |= h.active > before;
                if (!h.waiting.empty()) wake = std::min(wake, h.waiting.front().deadline);
                // Idle hosts are forgotten once there are many of them.
                if (h.active == 0 && h.waiting.empty() && hosts_.size() > 1024) it = hosts_.erase(it);
                else ++it;
            }
            if (admitted) continue;  // let libcurl start them at once
            // While transfers are on the wire the wait is short: libcurl 7.88
            // can leave an HTTP/2 transfer that waits for a connection
            // (PIPEWAIT) with no timer set, and it starts only at the next
            // perform. Measured with gzip answers, 300 "/pagination" rounds
            // after a start-up fetch: the slowest 1,005 ms with a 1 s cap,
            // 54 ms with 50 ms; an idle lane still wakes once a second.
            const long long cap = transfers_.empty() ? 1000 : 10;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(ms + 1, 1, cap)), nullptr);
        }
    }

    const long connections_;
    std::mutex mu_;
    std::vector<Pending> incoming_;
    std::vector<std::shared_ptr<GroupState>> stops_;
    // Only the lane's thread touches these.
    std::map<std::string, Host> hosts_;
    std::unordered_set<Transfer*> transfers_;
    CURLM* multi_ = nullptr;
};

// The open-file limit as the process has it; the client only reads it.
long DescriptorBudget() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    return rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long>(rl.rlim_cur);
}

// Lanes start when needed: the first with the first request, another when
// every lane has this many requests on the wire.
constexpr long kBusyLane = 32;

class Client {
public:
    static Client& Instance() {
        // Never destroyed: transfers may still be running when the process
        // exits, and the I/O threads must not outlive their multi handles.
        static Client* c = new Client;
        return *c;
    }

    // The least loaded lane, the lowest index among equals: a light load
    // stays on one warm lane and its connection. A new lane starts when all
    // are busy and the CPUs allow one more.
    int Pick() {
        for (;;) {
            size_t n = started_.load(std::memory_order_acquire);
            size_t best = 0;
            long bestLoad = kBusyLane;
            for (size_t i = 0; i < n && bestLoad > 0; ++i) {
                long l = lanes_[i]->load.load(std::memory_order_relaxed);
                if (l < bestLoad) {
                    best = i;
                    bestLoad = l;
                }
            }
            if (bestLoad < kBusyLane) return static_cast<int>(best);
            if (n == lanes_.size()) return n == 0 ? 0 : static_cast<int>(LeastLoaded(n));
            std::lock_guard<std::mutex> lock(startMu_);
            if (started_.load(std::memory_order_relaxed) != n) continue;  // another thread started one
            lanes_[n] = std::make_unique<Lane>(perLane_);
            started_.store(n + 1, std::memory_order_release);
            return static_cast<int>(n);
        }
    }

    // The lane `lane` stands for (any int, taken modulo the lanes started);
    // a negative one picks.
    Lane& LaneOf(int lane) {
        if (lane < 0) lane = Pick();
        size_t n = started_.load(std::memory_order_acquire);
        if (n == 0) {
            Pick();
            n = started_.load(std::memory_order_acquire);
        }
        return *lanes_[static_cast<size_t>(lane) % n];
    }

    Stats Snapshot() const {
        Stats s;
        auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
        std::uint64_t nanos = 0;
        size_t n = started_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            const LaneStats& l = lanes_[i]->stats;
            s.ok += get(l.ok);
            s.errors += get(l.errors);
            s.wireBytes += get(l.wireBytes);
            nanos += get(l.nanos);
            for (size_t b = 0; b < s.buckets.size(); ++b) s.buckets[b] += get(l.buckets[b]);
        }
        s.durationSum = static_cast<double>(nanos) / 1e9;
        std::uint64_t undecoded = std::min(g_decodeFailures.load(), s.ok);
        s.ok -= undecoded;
        s.errors += undecoded;
        return s;
    }

private:
    Client() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // One lane per CPU the process may keep busy: its affinity mask, or
        // its cgroup's CPU quota when that allows fewer.
        const unsigned lanes = cpus::Usable();
        perLane_ = std::max<long>(256, DescriptorBudget() / 2 / lanes);
        lanes_.resize(lanes);
    }

    size_t LeastLoaded(size_t n) const {
        size_t best = 0;
        for (size_t i = 1; i < n; ++i)
            if (lanes_[i]->load.load(std::memory_order_relaxed) < lanes_[best]->load.load(std::memory_order_relaxed))
                best = i;
        return best;
    }

    long perLane_ = 256;
    std::mutex startMu_;
    std::atomic<size_t> started_{0};
    std::vector<std::unique_ptr<Lane>> lanes_;  // sized once; the first started_ exist
};

void Dispatch(Pending p) {
    Lane& l = Client::Instance().LaneOf(p.lane);
    l.Submit(std::move(p));
}

// Takes a slot for p, or leaves it waiting for its group's turn.
void Enter(Pending p) {
    if (auto now = SharedScheduler().Enter(std::move(p))) Dispatch(std::move(*now));
}

Pending MakePending(std::string url, std::function<void(Response)> done, Clock::time_point groupDeadline) {
    long long ms = g_timeout_ms.load();
    auto now = Clock::now();
    auto deadline = ms > 0 ? now + std::chrono::milliseconds(ms) : Clock::time_point::max();
    Pending p;
    p.url = std::move(url);
    p.done = std::move(done);
    p.deadline = std::min(deadline, groupDeadline);
    p.submitted = now;
    p.groupDeadline = groupDeadline < deadline;
    return p;
}

}  // namespace

struct Group::Registration {
    std::shared_ptr<GroupState> state;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
};

Group::Group(std::stop_token stop, std::chrono::steady_clock::time_point deadline)
    : reg_(std::make_shared<Registration>()) {
    auto state = std::make_shared<GroupState>();
    state->deadline = deadline;
    state->lane = Client::Instance().Pick();
    reg_->state = state;
    if (stop.stop_possible())
        reg_->onStop.emplace(std::move(stop), std::function<void()>([state] {
                                 state->stopped.store(true);
                                 Client::Instance().LaneOf(state->lane).Stop(state);
                             }));
}

void SetOverallTimeout(std::chrono::milliseconds limit) { g_timeout_ms = limit.count(); }

std::chrono::milliseconds OverallTimeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void SetMaxInFlight(long n) { g_maxInFlight.store(std::max<long>(n, 1)); }

int PickLane() { return Client::Instance().Pick(); }

void Get(std::string url, std::function<void(Response)> done, int lane) {
    Pending p = MakePending(std::move(url), std::move(done), Clock::time_point::max());
    p.lane = lane < 0 ? Client::Instance().Pick() : lane;
    p.group = Ungrouped();
    Enter(std::move(p));
}

void Get(std::string url, std::function<void(Response)> done, const Group& group) {
    const auto& state = group.reg_->state;
    if (state->stopped.load()) {
        Response r;
        r.cancelled = true;
        return done(std::move(r));
    }
    Pending p = MakePending(std::move(url), std::move(done), state->deadline);
    p.lane = state->lane;
    p.group = state;
    Enter(std::move(p));
}

void GetEach(std::vector<std::string> urls, std::function<void(size_t, Response)> done, const Group& group) {
    const auto& state = group.reg_->state;
    if (state->stopped.load()) {
        for (size_t i = 0; i < urls.size(); ++i) {
            Response r;
            r.cancelled = true;
            done(i, std::move(r));
        }
        return;
    }
    auto b = std::make_shared<Batch>();
    Pending shape = MakePending({}, {}, state->deadline);
    b->urls = std::move(urls);
    b->done = std::move(done);
    b->deadline = shape.deadline;
    b->submitted = shape.submitted;
    b->groupDeadline = shape.groupDeadline;
    b->lane = state->lane;
    b->group = state;
    for (Pending& p : SharedScheduler().Enter(b)) Dispatch(std::move(p));
}

Stats Snapshot() { return Client::Instance().Snapshot(); }

Response GetBlocking(const std::string& url, int lane) {
    std::promise<Response> p;
    auto f = p.get_future();
    Get(url, [&p](Response r) { p.set_value(std::move(r)); }, lane);
    return f.get();
}

}  // namespace httpclient
