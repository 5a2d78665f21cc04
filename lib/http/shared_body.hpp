// A Beast body that references one immutable buffer shared by every answer
// that sends it, so a page kept in memory goes out with no copy per answer:
//
//   auto page = std::make_shared<const std::string>(render());
//   httpserver::SharedResponse res{http::status::ok, 11};
//   res.body().bytes = page;            // a reference, the bytes stay put
//   res.body().fd = sealed_copy;        // optional: a file holding the same bytes
//   auto send = ex.Send(res);
//   co_await std::move(send);
//
// The buffer must not change while any answer holds it (hence const). An
// empty pointer is an empty body. When `fd` names a file (a sealed memfd, say)
// whose content is exactly `bytes`, the server sends it with sendfile(2): the
// kernel then takes the bytes from that file's pages instead of copying them
// from user memory for each answer. The file must stay open as long as
// `bytes` lives (tie both to one owner). Only for writing: nothing parses
// into this body.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace httpserver {

struct SharedBytes {
    std::shared_ptr<const std::string> bytes;
    int fd = -1;  // a file with exactly `bytes`, or -1
};

// A body its caller keeps until the answer has been written: the pointer
// owns nothing, and no copy is made.
inline SharedBytes Borrowed(const std::string& bytes) {
    return SharedBytes{std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &bytes)};
}

struct SharedBody {
    using value_type = SharedBytes;

    static std::uint64_t size(const value_type& v) { return v.bytes ? v.bytes->size() : 0; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : body_(v) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        // The whole buffer at once, then the end.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (done_ || !body_.bytes || body_.bytes->empty()) return boost::none;
            done_ = true;
            return std::make_pair(const_buffers_type(body_.bytes->data(), body_.bytes->size()), false);
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

using SharedResponse = boost::beast::http::response<SharedBody>;

}  // namespace httpserver
