// The engine in process, through a fake exchange: routing, redirects, form
// binding, render failures.
#include "web/engine.hpp"

#include "bind_or_home.hpp"
#include "fake_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tmpl/html/set.hpp"

namespace http = boost::beast::http;
using web::asio::awaitable;

namespace {

// Render views its data until the awaitable ends: the data of pages that
// need none lives as long as the program.
const tmpl::Value kNoData{};

// "page" renders, "broken" fails half-way (its function fails), and any
// other name is missing.
std::shared_ptr<const tmpl::html::Set> one_template() {
    tmpl::FuncMap funcs;
    // The lambda has no return statement, so it depends on fail() to leave it, and the error must
    // reach the engine while the page is being rendered.
    funcs["boom"].call = [](const tmpl::Function&, std::span<const tmpl::Value>,
                            tmpl::CallContext& cx) -> tmpl::Value { cx.fail("boom"); };
    auto set = std::make_shared<tmpl::html::Set>(funcs);
    EXPECT_EQ(set->add_text("page", "<p>page</p>"), "");
    // add_text succeeds here because boom fails when the page runs, not when it is added. The text
    // "<p>half" comes before the call, so a render that sent its output piecemeal would show it in
    // the answer.
    EXPECT_EQ(set->add_text("broken", "<p>half{{boom}}"), "");
    return set;
}

// Holds copies, so a test can look at the answer after the exchange that produced it is gone.
struct Answer {
    httpserver::Response res;
    bool sent;
};

// Runs one request through the engine and gives back what the exchange recorded. The request is
// HTTP/1.1 (the 11) with a fixed Host. Long header fields are not part of Answer, so a test that
// needs them has to build its own FakeExchange.
Answer serve(const web::Engine& e, http::verb method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    httpserver::Request req{method, target, 11};
    req.Set("Host", "x");
    for (auto& [k, v] : headers) req.Set(k, v);
    req.body() = std::move(body);
    FakeExchange ex(std::move(req));
    ex.ServeWith(e);
    return {ex.out, ex.sent_};
}

// Builds the engine that Routing and FormBinding share. Handlers keep each awaitable in a local
// and then await it, so an argument made in the first statement is destroyed before the await
// begins.
std::shared_ptr<web::Engine> site() {
    web::SetProductionMode();
    auto e = std::make_shared<web::Engine>(web::EngineOptions{0});
    e->SetTemplates(one_template());
    e->GET("/", [](web::Context& c) -> awaitable<void> {
        auto render = c.Render(200, "page", kNoData);
        co_await std::move(render);
    });
    e->GET("/pagination", [](web::Context& c) -> awaitable<void> {
        // The concatenated string is a temporary that ends with this statement, so Data must have
        // taken what it needs by the time it returns.
        auto data = c.Data(200, "text/plain", "slug=" + std::string(web::FirstValue(c.Query(), "slug")));
        co_await std::move(data);
    });
    e->GET("/form/send-pagination", [](web::Context& c) -> awaitable<void> {
        // BindOrGoHome fills this by reference across a suspension; as a local of the coroutine it
        // lives in the frame until the handler ends.
        web::Values form;
        auto bind = BindOrGoHome(c, form);
        // On false the redirect to "/" has already been answered, so the handler must leave
        // without answering again.
        if (!co_await std::move(bind)) co_return;
        std::string out;
        // Writes each value as "key=value;" in stored order, so url=a&url=b comes out as
        // "url=a;url=b;". This shows both repeated values and their order.
        for (const auto& [k, vs] : form)
            for (const auto& v : vs) out += k + "=" + v + ";";
        auto data = c.Data(200, "text/plain", out);
        co_await std::move(data);
    });
    e->GET("/broken", [](web::Context& c) -> awaitable<void> {
        // Asks for 200, yet Routing expects 500 with an empty body: the status given here holds
        // only if the render succeeds.
        auto render = c.Render(200, "broken", kNoData);
        co_await std::move(render);
    });
    e->GET("/missing", [](web::Context& c) -> awaitable<void> {
        auto render = c.Render(200, "nope", kNoData);
        co_await std::move(render);
    });
    e->GET("/rel", [](web::Context& c) -> awaitable<void> {
        // Resolved against the request path "/rel": ".." at the root stays at the root and "./"
        // drops out, giving "/a/b/?q=1" with the trailing slash and the query kept.
        auto redirect = c.Redirect(302, "../a/./b/?q=1");
        co_await std::move(redirect);
    });
    return e;
}

}  // namespace

TEST(Engine, Routing) {
    auto e = site();
    // Both captures must start before the first request, as the access log goes to stdout and
    // render errors go to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The first rows fix how a path is matched: %61 is decoded to "a" before the lookup, letter
    // case counts, "/x/../pagination" is not cleaned up into a match, and a GET route answers
    // neither POST nor HEAD.
    struct Case {
        http::verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // For the 301 rows the query goes into Location byte for byte, even "%zz;&b", while the
        // link in the body has "&" escaped as "&amp;". A forwarded prefix is cleaned first,
        // "//shop/../a//" giving "/a"; one without a leading slash or with a backslash adds
        // nothing. The two 500 rows expect no type and no body, so no half page goes out.
        std::string location, content_type, body;
    } cases[] = {
        {http::verb::get, "/", {}, 200, "", "text/html; charset=utf-8", "<p>page</p>"},
        {http::verb::get, "/pagin%61tion?slug=a+b", {}, 200, "", "text/plain", "slug=a b"},
        {http::verb::get, "/Pagination", {}, 404, "", "text/plain", "404 page not found"},
        {http::verb::get, "/x/../pagination", {}, 404, "", "text/plain", "404 page not found"},
        {http::verb::post, "/", {}, 404, "", "text/plain", "404 page not found"},
        {http::verb::head, "/pagination", {}, 404, "", "text/plain", "404 page not found"},
        {http::verb::get, "/pagination/?slug=abc", {}, 301, "/pagination?slug=abc",
         "text/html; charset=utf-8", "<a href=\"/pagination?slug=abc\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/?", {}, 301, "/pagination?", "text/html; charset=utf-8",
         "<a href=\"/pagination?\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/?a=%zz;&b", {}, 301, "/pagination?a=%zz;&b",
         "text/html; charset=utf-8", "<a href=\"/pagination?a=%zz;&amp;b\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/form/send-pagination/", {}, 301, "/form/send-pagination",
         "text/html; charset=utf-8", "<a href=\"/form/send-pagination\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/?slug=abc", {{"X-Forwarded-Prefix", "/shop"}}, 301,
         "/shop/pagination?slug=abc", "text/html; charset=utf-8",
         "<a href=\"/shop/pagination?slug=abc\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/", {{"X-Forwarded-Prefix", "//shop/../a//"}}, 301, "/a/pagination",
         "text/html; charset=utf-8", "<a href=\"/a/pagination\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/", {{"X-Forwarded-Prefix", "shop"}}, 301, "/pagination",
         "text/html; charset=utf-8", "<a href=\"/pagination\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/pagination/", {{"X-Forwarded-Prefix", "/sh\\op"}}, 301, "/pagination",
         "text/html; charset=utf-8", "<a href=\"/pagination\">Moved Permanently</a>.\n\n"},
        {http::verb::get, "/rel", {}, 302, "/a/b/?q=1", "text/html; charset=utf-8",
         "<a href=\"/a/b/?q=1\">Found</a>.\n\n"},
        {http::verb::get, "/broken", {}, 500, "", "", ""},
        {http::verb::get, "/missing", {}, 500, "", "", ""},
    };
    for (const auto& c : cases) {
        Answer a = serve(*e, c.method, c.target, c.headers);
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(a.sent);
        EXPECT_EQ(a.res.result_int(), static_cast<unsigned>(c.status));
        // An absent field reads as an empty string, so "" in the table means that the answer
        // carries no such header.
        EXPECT_EQ(a.res[http::field::location], c.location);
        EXPECT_EQ(a.res[http::field::content_type], c.content_type);
        EXPECT_EQ(a.res.body(), c.body);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Redirects write no log line; the others one each.
    std::size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    // Nine is the six rows before the first 301, plus /rel, /broken and /missing. The eight
    // trailing-slash 301s add nothing, while the 302 that the /rel handler makes is logged.
    EXPECT_EQ(lines, 9u) << out;
    // The request was for "/pagin%61tion?slug=a+b": the log shows the path decoded but the query
    // as it was sent.
    EXPECT_NE(out.find("|       127.0.0.1 | GET      \"/pagination?slug=a+b\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("| 404 |"), std::string::npos);
    EXPECT_NE(err.find("executing \"broken\" at <boom>: error calling boom: boom"), std::string::npos) << err;
    EXPECT_NE(err.find("html/template: \"nope\" is undefined"), std::string::npos) << err;
}

TEST(Engine, FormBinding) {
    auto e = site();
    testing::internal::CaptureStdout();
    const std::string mp = "multipart/form-data; boundary=XyZ";
    // The text before the first boundary is skipped, and the part with a file name does not become
    // a form value: the rows that read this body expect "from-body" but no "f".
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nfrom-body\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n"
        "--XyZ--\r\n";
    struct Case {
        std::string target, content_type, body;
        int status;
        std::string want;
    } cases[] = {
        {"/form/send-pagination?url=a&url=b", "", "", 200, "url=a;url=b;"},
        {"/form/send-pagination?url=a;b", "", "", 302, ""},
        {"/form/send-pagination?url=%zz", "", "", 302, ""},
        {"/form/send-pagination?url=q", mp, body, 200, "url=q;url=from-body;"},
        {"/form/send-pagination?url=q", "Multipart/Form-Data; boundary=\"XyZ\"", body, 200,
         "url=q;url=from-body;"},
        {"/form/send-pagination?url=q", "multipart/form-data", body, 302, ""},
        {"/form/send-pagination?url=q", mp, "garbage", 302, ""},
        {"/form/send-pagination?url=q", mp, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", 302,
         ""},
        {"/form/send-pagination?url=q", "application/x-www-form-urlencoded", "url=ignored", 200, "url=q;"},
        {"/form/send-pagination?url=q", "text/plain", body, 200, "url=q;"},
        {"/form/send-pagination?url=q", "multipart/form-data; boundary=a b", body, 200, "url=q;"},
        {"/form/send-pagination?url=q", mp,
         "--XyZ\r\nContent-Disposition: attachment; name=\"url\"\r\n\r\nno\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"url\"; filename=\"\"\r\n\r\nempty-name\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\nContent-Transfer-Encoding: quoted-printable"
         "\r\n\r\nhttps=3A//x=\r\n/y\r\n--XyZ--\r\n",
         200, "url=q;url=empty-name;url=https://x/y;"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        // With no type in the row the header is left out altogether, rather than sent empty.
        if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
        Answer a = serve(*e, http::verb::get, c.target, h, c.body);
        // Many rows share a target, so the content type is needed to tell which one failed.
        SCOPED_TRACE(c.target + " / " + c.content_type);
        EXPECT_EQ(a.res.result_int(), static_cast<unsigned>(c.status));
        // A row that cannot be bound has no text to compare; its check is the Location that
        // BindOrGoHome sets.
        if (c.status == 200) EXPECT_EQ(a.res.body(), c.want);
        else EXPECT_EQ(a.res[http::field::location], "/");
    }
    // The text is not needed, but the capture has to be ended: googletest allows one stdout
    // capture at a time, and the next test starts its own.
    testing::internal::GetCapturedStdout();
}

// A form whose bytes pass the server's budget of held request bytes: 503
// with Retry-After, on the access log, and the handler's answer is not sent.
TEST(Engine, FormPastTheServersBudgetIs503) {
    struct Tight : FakeExchange {
        using FakeExchange::FakeExchange;
        void Hold(std::ptrdiff_t bytes) override {
            // Refuses the first positive amount, whatever its size; zero and negative amounts
            // pass, so giving bytes back does not throw.
            if (bytes > 0) throw httpserver::OverBudget();
        }
    };
    auto e = site();
    httpserver::Request req{http::verb::get, "/form/send-pagination?url=q", 11};
    req.Set("Host", "x");
    req.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    // The part is left unclosed, which FormBinding shows to be a 302 when the form is merely bad.
    // A 503 here therefore tells that running out of budget is kept apart from an unreadable form.
    req.body() = "--XyZ\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n" + std::string(100'000, 'u');
    Tight ex(std::move(req));
    testing::internal::CaptureStdout();
    // The exception from Hold has to be turned into an answer inside the engine; if it escaped
    // this call, the test would fail.
    ex.ServeWith(*e);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ex.out.result_int(), 503u);
    EXPECT_EQ(ex.out[http::field::retry_after], "1");
    EXPECT_NE(out.find("| 503 |"), std::string::npos) << out;
}

// A line end in a header value (a redirect target from the request, a value a
// handler set) must not reach the wire as one: it would start a header of the
// client's choosing. Each CR and LF goes out as a space.
TEST(Engine, HeaderValuesKeepToOneLine) {
    web::SetProductionMode();
    auto e = std::make_shared<web::Engine>(web::EngineOptions{0});
    e->GET("/r", [](web::Context& c) -> awaitable<void> {
        auto redirect = c.Redirect(302, web::FirstValue(c.Query(), "to"));
        co_await std::move(redirect);
    });
    e->GET("/h", [](web::Context& c) -> awaitable<void> {
        c.SetHeader("X-Note", "a\r\nSet-Cookie: s=1");
        // These two go straight to the response's fields, not through SetHeader, so the line ends
        // must be replaced for values set either way. insert adds a second X-Multi beside the
        // first instead of replacing it.
        c.Answer().insert("X-Multi", "one");
        c.Answer().insert("X-Multi", "two\nthree");
        auto data = c.Data(200, "text/plain", "ok");
        co_await std::move(data);
    });
    testing::internal::CaptureStdout();
    // The query decodes to "/x", CR, LF, "Set-Cookie: s=1". Each of the two bytes becomes a space,
    // hence the double space in the expected Location.
    Answer r = serve(*e, http::verb::get, "/r?to=/x%0D%0ASet-Cookie:%20s%3D1");
    Answer h = serve(*e, http::verb::get, "/h");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.res.result_int(), 302);
    EXPECT_EQ(r.res[http::field::location], "/x  Set-Cookie: s=1");
    EXPECT_EQ(r.res.count(http::field::set_cookie), 0u);
    EXPECT_EQ(h.res["X-Note"], "a  Set-Cookie: s=1");
    std::vector<std::string> multi;
    // Walks all fields of that name, since a plain lookup would give one of them. Both must
    // survive as separate fields, in order.
    for (auto [it, end] = h.res.equal_range("X-Multi"); it != end; ++it) multi.emplace_back(it->value());
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two three"}));
    EXPECT_EQ(h.res.body(), "ok");
}

// A Location longer than a Response's fields hold (a handler's redirect, the
// trailing-slash redirect) goes out in the answer's head, whole, with its
// status and link body; a Location just within the limit stays a field.
TEST(Engine, RedirectsWithALongLocation) {
    web::SetProductionMode();
    auto e = std::make_shared<web::Engine>(web::EngineOptions{0});
    e->GET("/r", [](web::Context& c) -> awaitable<void> {
        // The location is a temporary that ends with the statement: Redirect
        // has built the answer from it by then.
        auto redirect = c.Redirect(302, "/next?slug=" + std::string(web::FirstValue(c.Query(), "to")));
        co_await std::move(redirect);
    });
    const std::string big(70'000, 'a');
    // "/next?slug=" is 11 characters, so the whole Location is exactly kMaxFieldValue long, the
    // largest that still stays a field.
    const std::string fits(httpserver::Exchange::kMaxFieldValue - 11, 'b');
    struct Case {
        std::string target;
        int status;
        std::string location;
        // Tells where the Location must be found: true for the exchange's long_fields, false for
        // the response's own fields. It must be absent from the other place.
        bool long_field;
    } cases[] = {
        {"/r?to=" + big, 302, "/next?slug=" + big, true},
        {"/r/?to=" + big, 301, "/r?to=" + big, true},
        {"/r?to=" + fits, 302, "/next?slug=" + fits, false},
    };
    testing::internal::CaptureStdout();
    for (const Case& k : cases) {
        httpserver::Request req{http::verb::get, k.target, 11};
        req.Set("Host", "x");
        FakeExchange ex(std::move(req));
        ex.ServeWith(*e);
        // Prints the length, as the value itself can be 70,000 characters. The comparisons below
        // use EXPECT_TRUE with == for the same effect.
        EXPECT_EQ(ex.out.result_int(), k.status) << k.location.size();
        if (k.long_field) {
            EXPECT_EQ(ex.out.count(http::field::location), 0u);
            // Stops the test here if the count is wrong, as the next lines index the first
            // element.
            ASSERT_EQ(ex.long_fields.size(), 1u);
            EXPECT_EQ(ex.long_fields[0].first, "Location");
            EXPECT_TRUE(ex.long_fields[0].second == k.location);
        } else {
            EXPECT_TRUE(ex.out[http::field::location] == k.location);
            EXPECT_TRUE(ex.long_fields.empty());
        }
        // The locations hold no character that HTML escaping changes, so the link body must
        // contain them unaltered and in full.
        EXPECT_NE(ex.out.body().find(k.location), std::string::npos);
    }
    testing::internal::GetCapturedStdout();
}
