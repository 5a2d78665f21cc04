// A Beast body that references one immutable buffer shared by every answer
// that sends it, so a page kept in memory goes out with no copy per answer:
//
//   auto page = std::make_shared<const std::string>(render());
//   httpserver::SharedResponse res{http::status::ok, 11};
//   res.body() = page;                  // a reference, the bytes stay put
//   auto send = ex.SendShared(res);
//   co_await std::move(send);
//
// The buffer must not change while any answer holds it (hence const). An
// empty pointer is an empty body. Only for writing: nothing parses into it.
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

struct SharedBody {
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& v) { return v ? v->size() : 0; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : body_(v) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        // The whole buffer at once, then the end.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (done_ || !body_ || body_->empty()) return boost::none;
            done_ = true;
            return std::make_pair(const_buffers_type(body_->data(), body_->size()), false);
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

using SharedResponse = boost::beast::http::response<SharedBody>;

}  // namespace httpserver
