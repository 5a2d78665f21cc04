// Tables for multipart form bodies; expected values are what Go 1.19's
// http.Request.ParseMultipartForm and mime/quotedprintable give for the same
// input.
#include "web/form.hpp"

#include <gtest/gtest.h>

using namespace web;
using namespace web::detail;

// Each row starts with `has` false and an empty string, so a rejected type must leave no boundary
// behind. A bare multipart/form-data is still multipart with `has` false, while a parameter list
// that does not parse turns the whole type down, even where a good boundary came first, as in
// "boundary=XB; x".
TEST(Form, ContentType) {
    struct { const char* ct; bool multipart; bool has; const char* boundary; } cases[] = {
        {"multipart/form-data; boundary=XB", true, true, "XB"},
        {"multipart/form-data;boundary=XB;", true, true, "XB"},
        {"Multipart/Form-Data; BOUNDARY=\"X\\\"B\"", true, true, "X\"B"},
        {"multipart/form-data ;boundary = XB\t", true, true, "XB"},
        {"multipart/form-data; boundary=\"a b\"", true, true, "a b"},
        {"multipart/form-data; boundary*=UTF-8''X%42", true, true, "XB"},
        {"multipart/form-data; x*0=a; x*1=b; boundary=XB", true, true, "XB"},
        {"multipart/form-data", true, false, ""},
        {"multipart/form-data; charset=utf-8", true, false, ""},
        // Not parseable, so not multipart: the query alone is bound.
        {"multipart/form-data; boundary=a b", false, false, ""},
        {"multipart/form-data; boundary=", false, false, ""},
        {"multipart/form-data; boundary=XB; boundary=YB", false, false, ""},
        {"multipart/form-data; boundary=X/B", false, false, ""},
        {"multipart/form-data; boundary=X\xC3\xA9", false, false, ""},
        {"multipart/form-data;; boundary=XB", false, false, ""},
        {"multipart/form-data; boundary=XB; x", false, false, ""},
        {"multipart/form-data; boundary=XB; x=\"open", false, false, ""},
        {"multipart/form-data boundary=XB", false, false, ""},
        {"multipart / form-data; boundary=XB", false, false, ""},
        {"multipart/; boundary=XB", false, false, ""},
        {"multipart/mixed; boundary=XB", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        std::string b;
        bool has = false;
        EXPECT_EQ(IsMultipartForm(c.ct, b, has), c.multipart) << c.ct;
        EXPECT_EQ(has, c.has) << c.ct;
        EXPECT_EQ(b, c.boundary) << c.ct;
    }
}

// Every row is read twice, whole by ReadMultipart and in pieces by MultipartReader, and both must
// agree with the same expected result.
TEST(Form, Parts) {
    // A part is given as its header lines, a blank line and the value. The line end added after it
    // belongs to the next delimiter, so url + "\r\n\r\nA" must read as "A", not "A\r\n".
    auto body = [](std::initializer_list<std::string> parts) {
        std::string out = "preamble\r\n";
        for (const auto& p : parts) out += "--XB\r\n" + p + "\r\n";
        return out + "--XB--\r\n";
    };
    const std::string url = "Content-Disposition: form-data; name=\"url\"";
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
    // An empty list with ok true means the body was read but nothing was kept under "url". In the
    // first quoted-printable row, =3D and =3d become "=", "=\r\n" joins "c" to the line, the two
    // blanks after "c" go, =20 stays as a blank, "=zz" stays as written and "=\n" joins "y", which
    // gives "a=b=c\r\nline2 \r\nx=zzy". Base64 is not decoded.
    struct { std::string body; bool ok; std::vector<std::string> url; } cases[] = {
        {body({url + "\r\n\r\nA", url + "\r\n\r\nB"}), true, {"A", "B"}},
        {body({"Content-Disposition: attachment; name=\"url\"\r\n\r\nA"}), true, {}},
        {body({"Content-Disposition: Form-Data; NAME=url\r\n\r\nA"}), true, {"A"}},
        {body({"content-disposition: form-data; name*=UTF-8''%75rl\r\n\r\nA"}), true, {"A"}},
        {body({url + "; filename=\"\"\r\n\r\nA"}), true, {"A"}},
        {body({url + "; filename=\"a.txt\"\r\n\r\nfile"}), true, {}},
        {body({url + "; filename=\"/\"\r\n\r\nfile"}), true, {}},
        {body({url + "; filename*=UTF-8''x\r\n\r\nfile"}), true, {}},
        {body({"Content-Disposition: form-data; name=\"url\r\n\r\nA"}), true, {}},       // does not parse
        {body({"Content-Disposition: form-data; name=url; name=x\r\n\r\nA"}), true, {}},  // repeated
        {body({"Content-Disposition: form-data; filename=\"a\"\r\n\r\nA"}), true, {}},    // no name
        {body({"Content-Type: text/plain\r\n\r\nA"}), true, {}},
        {body({url + "\r\nContent-Disposition: attachment\r\n\r\nA"}), true, {"A"}},      // the first counts
        {body({url + "\r\n" + qp + "\r\na=3Db=3d=\r\nc  \r\nline2=20\r\nx=zz=\ny"}), true,
         {"a=b=c\r\nline2 \r\nx=zzy"}},
        {body({url + "\r\nContent-Transfer-Encoding:  QUOTED-Printable \r\n\r\nh=C3=A9llo"}), true,
         {"h\xC3\xA9llo"}},
        {body({url + "\r\nContent-Transfer-Encoding: base64\r\n\r\naGk="}), true, {"aGk="}},
        {body({url + "\r\n" + qp + "\r\na= \r\nb"}), false, {}},
        {"garbage", false, {}},
        {"--XB\r\n" + url + "\r\n\r\ncut short", false, {}},
        {"--XB\r\nno colon\r\n\r\nA\r\n--XB--", false, {}},
    };
    for (const auto& c : cases) {
        Values v;
        EXPECT_EQ(ReadMultipart(c.body, "XB", v), c.ok) << c.body;
        // The values are compared only after a successful read; what a failed one leaves behind is
        // not laid down here.
        if (c.ok) {
            EXPECT_EQ(v["url"], c.url) << c.body;
        }
        // The same body as it might arrive: in pieces of 1, 2, 3 and 7 bytes.
        for (std::size_t piece : {1, 2, 3, 7}) {
            // The reader fills `pv` as it is fed, so each piece size needs a new pair; otherwise
            // the values of one run would add to those of the next.
            Values pv;
            MultipartReader r("XB", pv);
            bool fed = true;
            // Feeding stops at the first refusal. The last substr is cut at the end of the body,
            // so a length that is no multiple of `piece` needs no special case.
            for (std::size_t i = 0; fed && i < c.body.size(); i += piece)
                fed = r.Feed(std::string_view(c.body).substr(i, piece));
            // Finish is asked only if all pieces were taken and the closing delimiter has not
            // completed the form; after a refused Feed neither is called.
            EXPECT_EQ(fed && (r.Complete() || r.Finish()), c.ok) << piece << ": " << c.body;
            if (c.ok) {
                EXPECT_EQ(pv["url"], c.url) << piece << ": " << c.body;
            }
        }
    }
}

// Go's limits, at their edges, and the fields a reader keeps.
TEST(Form, MultipartLimitsAndKeptFields) {
    // `headers` must be empty or end in its own line end, because the "\r\n" written after it
    // makes the blank line before the value.
    const auto part = [](std::string name, std::string value, std::string headers = "") {
        return "--XB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + headers + "\r\n" + value +
               "\r\n";
    };
    const auto many = [&](std::size_t n, std::string headers = "") {
        std::string b;
        for (std::size_t i = 0; i < n; ++i) b += part("k", "v", headers);
        return b + "--XB--\r\n";
    };
    // Together with the part's Content-Disposition these 9999 lines make exactly 10000; the next
    // case adds one more.
    std::string lines;
    for (int i = 0; i < 9999; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    // 42 MiB less each value's name and 200 bytes.
    const std::size_t most = (42u << 20) - 201;
    // The charge for name and part applies to each value. Two halves hold 44,039,990 bytes, but
    // with 2 * 201 they come to 44,040,392, which is 200 over the limit.
    struct Case {
        std::string what, body;
        bool ok;
    } cases[] = {
        {"1000 parts", many(1000), true},
        {"1001 parts", many(1001), false},
        {"10000 header lines", many(1, lines), true},
        {"10001 header lines", many(1, lines + "Y: 1\r\n"), false},
        {"the largest value", part("u", std::string(most, 'a')) + "--XB--\r\n", true},
        {"a byte more", part("u", std::string(most + 1, 'a')) + "--XB--\r\n", false},
        {"two values past it", part("u", std::string(most / 2, 'a')) + part("u", std::string(most / 2, 'a')) +
                                   "--XB--\r\n",
         false},
    };
    for (const auto& c : cases) {
        Values v;
        // The parts are named "k" or "u" and only "url" is to be kept, so these rows show that the
        // limits count values that are thrown away too.
        MultipartReader r("XB", v, {"url"});
        bool fed = true;
        for (std::size_t i = 0; fed && i < c.body.size(); i += 65536)
            fed = r.Feed(std::string_view(c.body).substr(i, 65536));
        // Finish is not called: the closing delimiter alone has to complete the form.
        EXPECT_EQ(fed && r.Complete(), c.ok) << c.what;
        EXPECT_TRUE(v.empty()) << c.what;  // no field named "url": nothing kept
        // A reader that buffered the unwanted values would hold about 42 MiB here instead of less
        // than 1 MiB.
        EXPECT_LT(r.Held(), 1u << 20) << c.what;
    }
    // Only the named fields are kept; the rest is read past. The epilogue
    // after the closing delimiter is not read.
    Values v;
    MultipartReader r("XB", v, {"url"});
    // One Feed carries a skipped part, a kept one, the closing delimiter and the epilogue, so the
    // reader has to go through several states within a single call.
    EXPECT_TRUE(r.Feed(part("big", std::string(1 << 20, 'b')) + part("url", "U") + "--XB--\r\nrest"));
    EXPECT_TRUE(r.Complete());
    EXPECT_EQ(v, (Values{{"url", {"U"}}}));
}

TEST(Form, QuotedPrintable) {
    // Blanks before a line end or the end of input are dropped, yet "=20" is kept there. A "="
    // without two hex digits mostly stays as text, but "a= \r\nb" fails, and a final "=" passes
    // after "a" and fails alone. The row with the null byte gives its length, since a plain
    // literal would end at that byte.
    struct { std::string in; bool ok; std::string out; } cases[] = {
        {"a=3Db=3d", true, "a=b="},
        {"a=\r\nb=\nc", true, "abc"},
        {"c \t\r\nd \ne  ", true, "c\r\nd\ne"},
        {"=20\r\n", true, " \r\n"},
        {"a=zz =4 =3Z =\x80 =3", true, "a=zz =4 =3Z =\x80 =3"},
        {"==3D", true, "=="},
        {"a=", true, "a"},
        {" =", true, " "},
        {"x=3\ry c\rd", true, "x=3\ry c\rd"},
        {"ab \r", true, "ab"},
        {"a\tb\xff=C3=A9", true, "a\tb\xff\xC3\xA9"},
        {"a=\r\n\r\nb", true, "a\r\nb"},
        {"", true, ""},
        {"a= \r\nb", false, ""},
        {"a=\t", false, ""},
        {"a=\r", false, ""},
        {"a=\rb", false, ""},
        {"=", false, ""},
        {"a\n=", false, ""},
        {"a==", false, ""},
        {std::string("a\0b", 3), false, ""},
        {"a\x7f", false, ""},
        {"a\x1b", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(DecodeQuotedPrintable(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}
