#include "httpclient/client.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httpclient {
namespace {

std::atomic<long long> g_timeout_ms{0};

// Connections per host once a host has answered in HTTP/1.x, which cannot
// multiplex: enough that requests do not queue behind each other.
constexpr long kHTTP1Connections = 64;

// Spare capacity after a body (simdjson's padding is 64 bytes).
constexpr size_t kBodySlack = 64;

struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    std::function<void(Response)> done;
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Header state of the answer being received: a redirect's head or an
    // interim 1xx head does not count as the answer.
    long lineStatus = 0;
    bool sawLocation = false;
    bool headEnded = false;  // the final answer's head has been read whole
    std::string setupError;  // cause found before the request could start
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string firstEnv(const char* a, const char* b) {
    std::string v = env(a);
    return v.empty() ? env(b) : v;
}

bool startsWithNoCase(const char* s, size_t n, const char* prefix) {
    size_t m = std::strlen(prefix);
    if (n < m) return false;
    for (size_t i = 0; i < m; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (t->resp.body.empty()) {
        // Room for the whole body at once when its length is announced, so
        // that growing it never holds twice its size, plus kBodySlack spare
        // bytes that lets a JSON parser read the body in place.
        curl_off_t len = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (len > 0 && len < (curl_off_t(1) << 30))
            t->resp.body.reserve(static_cast<size_t>(len) + kBodySlack);
    }
    t->resp.body.append(data, size * n);
    return size * n;
}

std::atomic<bool> g_sawHTTP1{false};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // A new status line: a new answer in the chain.
        t->headEnded = false;
        t->sawLocation = false;
        t->lineStatus = 0;
        if (len >= 12) t->lineStatus = std::atol(data + 9);
        if (len >= 7 && std::memcmp(data, "HTTP/1.", 7) == 0) g_sawHTTP1 = true;
    } else if (startsWithNoCase(data, len, "location:")) {
        t->sawLocation = true;
    } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
        long s = t->lineStatus;
        bool interim = s >= 100 && s < 200;
        bool redirect = s >= 300 && s < 400 && s != 304 && t->sawLocation;
        if (!interim && !redirect) t->headEnded = true;
    }
    return len;
}

// Learns the protocol of every new TLS connection as soon as its handshake
// ends (ALPN), before any answer: a server that does not take "h2" cannot
// multiplex, and requests must not wait for its one connection.
void onTLSInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (!(len == 2 && std::memcmp(proto, "h2", 2) == 0)) g_sawHTTP1 = true;
}

CURLcode onSSLContext(CURL*, void* ctx, void*) {
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), onTLSInfo);
    return CURLE_OK;
}

// The URL's scheme and host, checked the way the request will need them:
// an absolute URL with a scheme; no scheme is guessed.
std::string checkURL(const std::string& url, std::string& host, std::string* schemeOut = nullptr) {
    CURLU* u = curl_url();
    std::string cause;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME ||
        (rc != CURLUE_OK && url.find("://") == std::string::npos)) {
        auto colon = url.find(':');
        std::string scheme;
        if (colon != std::string::npos && url.find('/') > colon) scheme = url.substr(0, colon);
        cause = "unsupported protocol scheme \"" + scheme + "\"";
    } else if (rc != CURLUE_OK) {
        cause = std::string("parse \"") + url + "\": " + curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        std::string s = scheme ? scheme : "";
        curl_free(scheme);
        if (s != "http" && s != "https") cause = "unsupported protocol scheme \"" + s + "\"";
        if (schemeOut) *schemeOut = s;
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
        curl_free(h);
    }
    curl_url_cleanup(u);
    return cause;
}

std::string bufferText(Transfer& t, CURLcode rc) {
    if (t.errbuf[0]) return t.errbuf;
    return curl_easy_strerror(rc);
}

// The cause of an exchange that got no answer.
std::string noAnswerCause(Transfer& t, CURLcode rc) {
    long osErr = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErr);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_TOO_MANY_REDIRECTS:
        return "stopped after 10 redirects";
    case CURLE_GOT_NOTHING:
        return "EOF";
    case CURLE_COULDNT_CONNECT:
        if (osErr == ECONNREFUSED) return "connection refused";
        break;
    case CURLE_COULDNT_RESOLVE_HOST: {
        std::string host;
        checkURL(t.url, host);
        return "dial tcp: lookup " + host + ": no such host";
    }
    case CURLE_UNSUPPORTED_PROTOCOL: {
        // A redirect to a scheme other than http or https: the URL curl
        // stopped at names it.
        for (CURLINFO info : {CURLINFO_EFFECTIVE_URL, CURLINFO_REDIRECT_URL}) {
            char* where = nullptr;
            curl_easy_getinfo(t.easy, info, &where);
            std::string host;
            std::string c = checkURL(where ? where : "", host);
            if (where && !c.empty() && c != "unsupported protocol scheme \"\"") return c;
        }
        break;
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        if (osErr == ECONNRESET || std::strstr(t.errbuf, "reset by peer")) return "connection reset by peer";
        break;
    default:
        break;
    }
    return bufferText(t, rc);
}

// The cause of a body that broke off after the head arrived.
std::string readCause(Transfer& t, CURLcode rc) {
    long osErr = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErr);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
    case CURLE_PARTIAL_FILE:
        return "unexpected EOF";
    case CURLE_RECV_ERROR:
        if (osErr == ECONNRESET || std::strstr(t.errbuf, "reset by peer"))
            return "connection reset by peer";
        break;
    default:
        break;
    }
    return bufferText(t, rc);
}

class Client {
public:
    static Client& instance() {
        // Never destroyed: transfers may still be running when the process
        // exits, and the I/O thread must not outlive its multi handle.
        static Client* c = new Client;
        return *c;
    }

    void submit(std::unique_ptr<Transfer> t) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wasEmpty = incoming_.empty();
            incoming_.push_back(std::move(t));
        }
        // One wake-up per batch: the I/O thread takes the whole queue.
        if (wasEmpty) curl_multi_wakeup(multi_);
    }

private:
    Client() {
        // Bodies are large (often over 100 KiB), many and short-lived. glibc
        // raises its mmap threshold after the first such block is freed, and
        // then serves them from the heap, which fragments and keeps the peak;
        // a fixed threshold gives each large body back when it is dropped.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // One connection per host, new requests waiting to multiplex on it
        // (HTTP/2), keeps the bodies in flight few; see run() for HTTP/1.x.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    void start(std::unique_ptr<Transfer> t) {
        std::string host, scheme;
        t->setupError = checkURL(t->url, host, &scheme);
        if (!t->setupError.empty()) {
            finishWithError(*t, t->setupError);
            return;
        }
        CURL* e = curl_easy_init();
        t->easy = e;
        curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        // 10 requests in a chain: the first and 9 redirects.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 9L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
        if (std::string f = env("SSL_CERT_FILE"); !f.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, f.c_str());
        if (std::string d = env("SSL_CERT_DIR"); !d.empty())
            curl_easy_setopt(e, CURLOPT_CAPATH, d.c_str());
        // Proxies: the upper-case variable wins over the lower-case one, and
        // loopback is never proxied. An empty CURLOPT_PROXY means none.
        bool https = scheme == "https";
        if (!https) g_sawHTTP1 = true;  // plain http is HTTP/1.1 here
        std::string proxy = https ? firstEnv("HTTPS_PROXY", "https_proxy")
                                  : firstEnv("HTTP_PROXY", "http_proxy");
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
        if (noProxy != "*") noProxy += (noProxy.empty() ? "" : ",") + std::string("localhost,127.0.0.0/8,::1");
        curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
        curl_multi_add_handle(multi_, e);
        active_.push_back(t.release());
    }

    static void finishWithError(Transfer& t, const std::string& cause) {
        t.resp.error = "Get \"" + t.url + "\": " + cause;
        t.resp.body.clear();
        t.done(std::move(t.resp));
    }

    void finish(Transfer* t, CURLcode rc) {
        std::unique_ptr<Transfer> owned(t);
        std::erase(active_, t);
        curl_multi_remove_handle(multi_, t->easy);
        if (t->headEnded) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->resp.status);
        if (rc != CURLE_OK) {
            if (t->headEnded) {
                t->resp.readError = readCause(*t, rc);
            } else {
                std::string cause = noAnswerCause(*t, rc);
                curl_easy_cleanup(t->easy);
                t->easy = nullptr;
                finishWithError(*t, cause);
                return;
            }
        }
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        t->done(std::move(t->resp));
    }

    // After the first HTTP/1.x answer, allow a pool of connections per host.
    // Requests already waiting for the one connection are restarted so that
    // they take the new limit at once (they have sent nothing yet).
    void switchToHTTP1Pool() {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kHTTP1Connections);
        for (Transfer* t : active_) {
            curl_off_t connected = 0;
            curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0 && !t->headEnded && t->resp.body.empty() && t->lineStatus == 0) {
                curl_multi_remove_handle(multi_, t->easy);
                curl_multi_add_handle(multi_, t->easy);
            }
        }
    }

    void run() {
        bool pooled = false;
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> batch;
            {
                std::lock_guard<std::mutex> lock(mu_);
                batch.swap(incoming_);
            }
            for (auto& t : batch) start(std::move(t));
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
                finish(t, m->data.result);
            }
            if (!pooled && g_sawHTTP1) {
                pooled = true;
                switchToHTTP1Pool();
                continue;
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<Transfer*> active_;  // only the I/O thread touches these
    CURLM* multi_ = nullptr;
    std::thread thread_;
};

}  // namespace

void SetOverallTimeout(std::chrono::milliseconds limit) { g_timeout_ms = limit.count(); }

std::chrono::milliseconds OverallTimeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void Get(std::string url, std::function<void(Response)> done) {
    auto t = std::make_unique<Transfer>();
    t->url = std::move(url);
    t->done = std::move(done);
    Client::instance().submit(std::move(t));
}

Response GetBlocking(const std::string& url) {
    std::promise<Response> p;
    auto f = p.get_future();
    Get(url, [&p](Response r) { p.set_value(std::move(r)); });
    return f.get();
}

}  // namespace httpclient
