// A page kept in memory between requests, with its compressed forms, under a
// key that says which version it is (the home page keys it on the year it
// shows). Compression runs on a thread of the KeptPage's own, off the request
// path; until a form is ready the page is served in the forms that are.
//
//   web::KeptPage home;                              // gzip 12, brotli 11
//   std::shared_ptr<const web::KeptPage::Version> v = home.Find(year);
//   if (!v) v = home.Keep(year, c.Execute("views/Page.gohtml", data));
//   auto send = c.SendKept(v);                      // negotiation, ETag, 304
//   co_await std::move(send);
//
// - Find(key): the version kept under `key`, or null when the kept one has
//   another key (or none is kept yet).
// - Keep(key, bytes): makes `bytes` the kept version under `key` (replacing
//   any other) and returns it; its gzip and brotli forms follow when the
//   compression thread has made them. Concurrent Keeps of one key keep the
//   first; a Keep of a key that was replaced in the meantime still wins,
//   since the caller saw that key at the time of its request.
// - WaitForms(key, limit): for tests and warm-up, waits until the version
//   under `key` has every form.
// Every version, and every buffer in it, is immutable once published; any
// number of threads may Find and Keep at once.
//
// Errors: none reach the caller; a form that cannot be compressed is left
// out (its failure line printed) and one without a file is sent from
// memory.
#pragma once

#include "web/encoding.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace web {

struct KeptOptions {
    int gzip_level = 12;      // libdeflate's smallest
    int brotli_quality = 11;  // brotli's smallest
};

class KeptPage {
public:
    // One form of the page: its bytes, a file with the same bytes (for
    // sendfile: an unnamed file in $TMPDIR or /tmp, else a sealed memfd; -1
    // when the system gave neither; open as long as `body` lives), its
    // strong entity tag, and the heads of its answers made once.
    struct Form {
        std::shared_ptr<const std::string> body;  // null: not made yet
        int fd = -1;
        Coding coding = Coding::Identity;
        std::string etag;
        // 200 and 304 with AddFields' fields and no others.
        httpserver::PreparedHead ok, not_modified;

        // The fields of an answer with this form, after those `res` has:
        // Vary, Cache-Control and ETag; for a 200 Content-Type (unless set)
        // and Content-Encoding (but for identity); a 304 has no content
        // metadata, so Content-Type and Content-Encoding are removed.
        void AddFields(boost::beast::http::fields& res, bool not_modified) const;
        httpserver::SharedBytes Bytes() const { return {body, fd}; }
    };
    struct Version {
        std::string key;
        Form identity, gzip, brotli;
        // The form of coding `c`, null while it is not made.
        const Form* FormOf(Coding c) const;
    };

    explicit KeptPage(KeptOptions options = {});
    // Waits for the compression in progress to end.
    ~KeptPage();
    KeptPage(const KeptPage&) = delete;
    KeptPage& operator=(const KeptPage&) = delete;

    std::shared_ptr<const Version> Find(std::string_view key) const;
    std::shared_ptr<const Version> Keep(std::string key, std::string bytes);
    bool WaitForms(std::string_view key, std::chrono::milliseconds limit) const;

private:
    void CompressLoop();

    KeptOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const Version> current_;
    bool pending_ = false;  // current_ lacks forms the thread has yet to make
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace web
