// A kept page: its versions and forms, and how the engine sends them
// (negotiation, ETag and 304, Vary, no copy), and per-request compression.
#include "web/engine.hpp"
#include "web/kept.hpp"

#include "fake_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include "tmpl/html/set.hpp"

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <set>
#include <thread>

namespace http = boost::beast::http;
using web::asio::awaitable;
using namespace std::chrono_literals;

namespace {

// `size` is the room for the decoded page and must not be less than its length, as both decoders
// fail when the output does not fit. Failures come back as short texts, so the caller's comparison
// fails and shows the reason.
std::string decode(const httpserver::Response& res, std::size_t size) {
    const std::string& in = res.body();
    // Beast gives an empty value for an absent field, so an answer without Content-Encoding is
    // returned as it stands.
    std::string coding(res[http::field::content_encoding]);
    if (coding.empty()) return in;
    std::string out(size, '\0');
    std::size_t n = out.size();
    if (coding == "gzip") {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        auto r = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &n);
        libdeflate_free_decompressor(d);
        if (r != LIBDEFLATE_SUCCESS) return "(bad gzip)";
    } else if (coding == "br") {
        // `n` goes in as the room available and comes back as the number of bytes written.
        if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
            return "(bad brotli)";
    } else {
        return "(unknown coding " + coding + ")";
    }
    // Cutting to the real length lets a caller pass more room than needed and still compare the
    // whole page.
    out.resize(n);
    return out;
}

// The 3000 near-equal lines make about 104 kB that compress well. `tag` changes the content, so
// pages with different tags can be told apart by their ETags.
std::string big_page(const std::string& tag) {
    std::string p = "<!DOCTYPE html><title>" + tag + "</title><ul>\n";
    for (int i = 0; i < 3000; ++i) p += "<li class=\"card\">pokemon " + std::to_string(i) + "</li>\n";
    return p;
}

// Render views its data until the awaitable ends: the data of pages that
// need none lives as long as the program.
const tmpl::Value kNoData{};

// "big" renders a large page, "small" a short one.
std::shared_ptr<const tmpl::html::Set> pages() {
    auto set = std::make_shared<tmpl::html::Set>();
    // add_text gives an error text, empty on success. EXPECT is used because gtest's ASSERT macros
    // cannot stand in a function that returns a value.
    EXPECT_EQ(set->add_text("big", big_page("big")), "");
    EXPECT_EQ(set->add_text("small", "<p>short</p>"), "");
    return set;
}

// "/" sends a page kept under one key, while "/big" and "/small" render anew and compress for each
// request. `kept` is the object the "/" handler fills, so a test can wait for its forms.
struct Site {
    std::shared_ptr<web::KeptPage> kept = std::make_shared<web::KeptPage>();
    std::shared_ptr<web::Engine> engine;
    Site() {
        web::SetProductionMode();
        engine = std::make_shared<web::Engine>(web::EngineOptions{0});
        engine->SetTemplates(pages());
        // The handler takes its own shared pointer and so does not depend on the Site object's
        // address.
        auto k = kept;
        engine->GET("/", [k](web::Context& c) -> awaitable<void> {
            auto page = k->Find("2026");
            // Only a request that finds no version renders. If another got there first, Keep
            // returns the version already held, and that one is sent.
            if (!page) page = k->Keep("2026", c.Execute("big", kNoData));
            auto send = c.SendKept(page);
            co_await std::move(send);
        });
        // The name is captured by value because the handlers run long after this loop has ended.
        for (std::string name : {"big", "small"})
            engine->GET("/" + name, [name](web::Context& c) -> awaitable<void> {
                auto render = c.Render(200, name, kNoData, web::Compression::Fast);
                co_await std::move(render);
            });
    }
    // Headers are added rather than set, so a name given twice stays on two lines. ServeWith
    // returns after the request's coroutine has ended, so the returned exchange holds the finished
    // answer.
    FakeExchange get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        httpserver::Request req{http::verb::get, target, 11};
        req.Set("Host", "x");
        for (auto& [k, v] : headers) req.Add(k, v);
        FakeExchange ex(std::move(req));
        ex.ServeWith(*engine);
        return ex;
    }
};

}  // namespace

TEST(KeptPage, VersionsAndForms) {
    web::KeptPage kept;
    EXPECT_EQ(kept.Find("2026"), nullptr);
    auto v = kept.Keep("2026", big_page("a"));
    EXPECT_EQ(kept.Find("2026"), v);
    EXPECT_EQ(kept.Find("2027"), nullptr);
    EXPECT_NE(v->FormOf(web::Coding::Identity), nullptr);
    // A second Keep of the same key keeps the first version.
    EXPECT_EQ(kept.Keep("2026", big_page("b")), v);
    // The compressed forms come some time after Keep returns. The test stops here if they do not,
    // since the lines below read through their pointers.
    ASSERT_TRUE(kept.WaitForms("2026", 30s));
    // The version is looked up again to get the one with all forms; it must share the identity
    // buffer with the one Keep returned.
    auto full = kept.Find("2026");
    EXPECT_EQ(full->identity.body, v->identity.body);  // the same buffer, never copied
    ASSERT_NE(full->FormOf(web::Coding::Gzip), nullptr);
    ASSERT_NE(full->FormOf(web::Coding::Brotli), nullptr);
    EXPECT_LT(full->brotli.body->size(), full->gzip.body->size());
    // The forms differ in their bytes, so each needs its own tag; with a shared one a cache could
    // confirm the wrong coding.
    EXPECT_NE(full->gzip.etag, full->identity.etag);
    EXPECT_NE(full->brotli.etag, full->gzip.etag);
    // A new key replaces the version; its forms are made anew.
    auto next = kept.Keep("2027", big_page("c"));
    // One key is held at a time: keeping "2027" makes "2026" unfindable, though `full` can still
    // be read for the comparison at the end.
    EXPECT_EQ(kept.Find("2026"), nullptr);
    EXPECT_EQ(next->FormOf(web::Coding::Gzip), nullptr);
    ASSERT_TRUE(kept.WaitForms("2027", 30s));
    EXPECT_NE(kept.Find("2027")->identity.etag, full->identity.etag);
}

// The whole content of the file `fd`, read from its start.
std::string file_content(int fd) {
    // pread takes its own offset and leaves the descriptor's position alone. A read error ends the
    // loop like the end of file, and the short result then fails the caller's comparison.
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Each form's file holds exactly its bytes, from the temporary directory and,
// where none can be made there, from a memfd.
TEST(KeptPage, FormFilesHoldTheFormBytes) {
    const char* old = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate what getenv returned; afterwards `old` only
    // tells whether the variable was set.
    const std::string saved = old ? old : "";
    // The empty entry leaves TMPDIR as it is; the other names a directory that does not exist, to
    // force the memfd. The entry is also the page's tag, so the two rounds hold different bytes.
    for (const char* dir : {"", "/nonexistent-kept-dir"}) {
        if (*dir) ::setenv("TMPDIR", dir, 1);
        web::KeptPage kept;
        kept.Keep("k", big_page(dir));
        ASSERT_TRUE(kept.WaitForms("k", 30s));
        auto v = kept.Find("k");
        for (web::Coding c : {web::Coding::Identity, web::Coding::Gzip, web::Coding::Brotli}) {
            const auto* f = v->FormOf(c);
            ASSERT_NE(f, nullptr);
            ASSERT_GE(f->fd, 0) << dir;
            EXPECT_EQ(file_content(f->fd), *f->body) << dir << " " << web::CodingName(c);
            // readlink writes no terminating null, so the buffer is zeroed and its last byte held
            // back.
            char link[256] = {};
            ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(f->fd)).c_str(), link, sizeof link - 1), 0);
            // Linux shows a memfd's link as "/memfd:" and its name, which must be so in the second
            // round and not in the first.
            EXPECT_EQ(std::string_view(link).starts_with("/memfd:"), *dir != '\0') << link;
        }
    }
    // A variable that was not set is removed again, which is not the same as setting it to an
    // empty text.
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(KeptPage, SentByNegotiationWithETagsAnd304) {
    Site s;
    testing::internal::CaptureStdout();
    // This first request creates the version; the wait after it makes sure that negotiation can
    // choose among all three forms.
    s.get("/");
    ASSERT_TRUE(s.kept->WaitForms("2026", 30s));
    const std::string page = big_page("big");
    // At equal weight brotli wins, also for "*"; with "br;q=0.5, gzip" gzip has weight 1 and goes
    // first. When every form is refused the answer is 406.
    struct Case {
        std::string accept;  // "-" for none
        unsigned status;
        std::string coding;
    } cases[] = {
        {"-", 200, ""},           {"gzip, deflate, br", 200, "br"}, {"gzip", 200, "gzip"},
        {"br;q=0.5, gzip", 200, "gzip"}, {"identity", 200, ""},      {"*", 200, "br"},
        {"identity;q=0, *;q=0", 406, ""}, {"br;q=0, gzip;q=0, identity;q=0", 406, ""},
    };
    std::set<std::string> tags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept);
        std::vector<std::pair<std::string, std::string>> h;
        if (c.accept != "-") h.emplace_back("Accept-Encoding", c.accept);
        FakeExchange a = s.get("/", h);
        EXPECT_EQ(a.out.result_int(), c.status);
        EXPECT_EQ(a.out[http::field::vary], "Accept-Encoding");
        EXPECT_EQ(a.out[http::field::content_encoding], c.coding);
        // A 406 still carries Vary, as it depends on Accept-Encoding too, but has no ETag, so the
        // checks below do not apply.
        if (c.status != 200) {
            EXPECT_EQ(a.out[http::field::etag], "");
            continue;
        }
        EXPECT_EQ(a.out[http::field::cache_control], "no-cache");
        EXPECT_EQ(a.out[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(decode(a.out, page.size()), page);
        std::string etag(a.out[http::field::etag]);
        tags.insert(etag);
        // The same form again: the very same buffer (no copy per answer).
        FakeExchange again = s.get("/", h);
        // This compares the pointers, not the bytes.
        EXPECT_EQ(again.shared, a.shared);
        // Revalidation: 304 without a body on its own tag (also weak, or in
        // a list, or on a line of its own), 200 on another form's tag.
        h.emplace_back("If-None-Match", "\"other\", W/" + etag);
        FakeExchange revalidated = s.get("/", h);
        EXPECT_EQ(revalidated.out.result_int(), 304u);
        EXPECT_EQ(revalidated.out.body(), "");
        EXPECT_EQ(revalidated.shared, nullptr);
        EXPECT_EQ(revalidated.out[http::field::etag], etag);
        EXPECT_EQ(revalidated.out[http::field::vary], "Accept-Encoding");
        EXPECT_EQ(revalidated.out[http::field::cache_control], "no-cache");
        // Counting tells an absent field from an empty one, which a comparison with "" would not.
        EXPECT_EQ(revalidated.out.count(http::field::content_encoding), 0u);
    }
    EXPECT_EQ(tags.size(), 3u);  // identity, gzip and brotli each have their own
    // The client accepts gzip but names a tag that is not the current gzip form's, so it gets the
    // page in full.
    FakeExchange stale = s.get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"0000000000000000-gzip\""}});
    EXPECT_EQ(stale.out.result_int(), 200u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| 304 |"), std::string::npos) << out;
    EXPECT_NE(out.find("| 406 |"), std::string::npos) << out;
}

TEST(KeptPage, ServedInTheFormsReadyMeanwhile) {
    web::KeptPage kept;
    // No WaitForms follows, on purpose: `v` is sent just as Keep returned it, and the client gets
    // identity although it would take br or gzip.
    auto v = kept.Keep("k", big_page("x"));
    // Right after Keep only identity is sure to exist; whatever the request
    // prefers, the answer is a form that exists and decodes to the page.
    Site s;
    s.engine->GET("/now", [v](web::Context& c) -> awaitable<void> {
        auto send = c.SendKept(v);
        co_await std::move(send);
    });
    testing::internal::CaptureStdout();
    FakeExchange a = s.get("/now", {{"Accept-Encoding", "br, gzip"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.out.result_int(), 200u);
    EXPECT_EQ(a.out[http::field::content_encoding], "");
    EXPECT_EQ(a.out.body(), big_page("x"));
}

TEST(Render, FastCompressionWhenAccepted) {
    Site s;
    testing::internal::CaptureStdout();
    const std::string big = big_page("big");
    // "/small" is sent plain when that is allowed, but compressed when identity is refused, since
    // the client would otherwise get nothing. A client that takes only br gets the plain page.
    struct Case {
        std::string target, accept;
        unsigned status;
        std::string coding, body;
    } cases[] = {
        {"/big", "gzip, br", 200, "gzip", big},
        {"/big", "", 200, "", big},
        {"/big", "br", 200, "", big},  // no brotli per request
        {"/big", "gzip;q=0", 200, "", big},
        {"/small", "gzip", 200, "", "<p>short</p>"},  // too small to gain
        {"/small", "gzip, identity;q=0", 200, "gzip", "<p>short</p>"},
        {"/big", "identity;q=0, *;q=0", 406, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.accept);
        FakeExchange a = s.get(c.target, {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(a.out.result_int(), c.status);
        EXPECT_EQ(a.out[http::field::vary], "Accept-Encoding");
        EXPECT_EQ(a.out[http::field::content_encoding], c.coding);
        if (c.status == 200) {
            // The 16 spare bytes let a slightly overlong result decode and show up as a
            // difference.
            EXPECT_EQ(decode(a.out, c.body.size() + 16), c.body);
        }
        if (c.coding == "gzip" && c.target == "/big") {
            // For the page of about 104 kB this means less than about 35 kB.
            EXPECT_LT(a.out.body().size(), big.size() / 3);
        }
    }
    testing::internal::GetCapturedStdout();
}
