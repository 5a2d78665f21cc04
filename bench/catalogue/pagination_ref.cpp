// The reference for "/pagination": what one thread with one libcurl multi
// handle (one HTTP/2 connection) does with the same work, back to back: GET
// the list page, read its details URLs, GET all of them at once, wait for the
// last, and start again.
//
//   pagination_ref LIST_URL SECONDS
//   stdout: "rounds=N p50_ms=X p99_ms=Y max_ms=Z rounds_per_s=R failures=F"
//
// Trust: SSL_CERT_FILE. Bodies are read whole into memory and dropped; the
// list is parsed with simdjson, the details are not decoded.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <simdjson.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Fetch {
    CURL* easy = nullptr;
    std::string body;
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
    static_cast<Fetch*>(p)->body.append(data, size * n);
    return size * n;
}

CURL* makeEasy(const std::string& url, Fetch& f) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    f.easy = e;
    return e;
}

// Runs the fetches to their end on `multi`; returns how many failed.
int runAll(CURLM* multi, std::vector<Fetch>& fetches, const std::vector<std::string>& urls) {
    fetches.assign(urls.size(), Fetch{});
    for (size_t i = 0; i < urls.size(); ++i) curl_multi_add_handle(multi, makeEasy(urls[i], fetches[i]));
    int running = 1, failures = 0;
    while (running) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            if (m->data.result != CURLE_OK) ++failures;
            curl_multi_remove_handle(multi, m->easy_handle);
            curl_easy_cleanup(m->easy_handle);
        }
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pagination_ref LIST_URL SECONDS\n");
        return 2;
    }
    std::string listURL = argv[1];
    double seconds = std::atof(argv[2]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    simdjson::dom::parser parser;
    std::vector<double> ms;
    int failures = 0;
    std::vector<Fetch> fetches;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    // One warm-up round opens the connection.
    for (bool warm = true; warm || Clock::now() < end; warm = false) {
        auto t0 = Clock::now();
        failures += runAll(multi, fetches, {listURL});
        std::vector<std::string> urls;
        simdjson::dom::element doc;
        if (parser.parse(fetches[0].body).get(doc) == simdjson::SUCCESS) {
            simdjson::dom::array results;
            if (doc["results"].get_array().get(results) == simdjson::SUCCESS)
                for (auto r : results) {
                    std::string_view u;
                    if (r["url"].get_string().get(u) == simdjson::SUCCESS) urls.emplace_back(u);
                }
        }
        failures += runAll(multi, fetches, urls);
        if (!warm) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (warm) start = Clock::now();
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("rounds=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f rounds_per_s=%.1f failures=%d\n", ms.size(),
                at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), ms.size() / wall, failures);
    return 0;
}
