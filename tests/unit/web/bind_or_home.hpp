// The form handling that the engine's tests and the test server share: the
// site's answer to a form it cannot read.
#pragma once

#include "web/engine.hpp"

// Binds the request's form into `form`; when it cannot be bound, answers
// 302 to "/" and gives false.
inline boost::asio::awaitable<bool> BindOrGoHome(web::Context& c, web::Values& form) {
    auto bind = c.BindForm(form);
    const bool bound = co_await std::move(bind);
    if (!bound) {
        auto home = c.Redirect(302, "/");
        co_await std::move(home);
    }
    co_return bound;
}
