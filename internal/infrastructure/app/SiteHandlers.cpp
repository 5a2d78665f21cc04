// The site's three request handlers.
#include "internal/domain/quorvane/Provider.hpp"
#include "internal/domain/quorvane/RecordsView.hpp"
#include "internal/infrastructure/app/SiteHandlers.hpp"
#include "internal/infrastructure/app/SiteURL.hpp"
#include "internal/infrastructure/TemplateUtils.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

// The handlers' coroutines take what they need as parameters (copied into the
// coroutine frame), so nothing depends on the lifetime of a handler object.
// Every co_await stands alone in its statement, on an awaitable and arguments
// made in statements before it: g++ 12 can destroy the temporaries of a
// co_await full-expression twice.

// The home page kept under the year it shows. The year is read at each
// request; a render is kept only when the year did not turn while it ran,
// else it is made again for the new year. A failing render throws before
// anything is kept, so the next request tries again.
std::shared_ptr<const web::KeptPage::Version> homePage(const std::shared_ptr<const Pokemons>& catalogue,
                                                       web::KeptPage& kept, const web::Context& c) {
    std::string year = infrastructure::GetCurrentYear();
    for (;;) {
        if (auto page = kept.Find(year)) return page;
        PageData page{NavigationLinks, catalogue};
        const tmpl::Value data = TemplateValue(page);
        std::string bytes = c.Execute("views/Pokemons.gohtml", data);
        std::string after = infrastructure::GetCurrentYear();
        if (after == year) return kept.Keep(std::move(year), std::move(bytes));
        year = std::move(after);
    }
}

asio::awaitable<void> servePage(std::shared_ptr<const Pokemons> catalogue, std::shared_ptr<web::KeptPage> kept,
                                web::Context& c) {
    std::shared_ptr<const web::KeptPage::Version> page = homePage(catalogue, *kept, c);
    auto send = c.SendKept(std::move(page));
    co_await std::move(send);
}

asio::awaitable<void> servePagination(web::Context& c) {
    web::Values query = web::ParseQuery(c.RawQuery());  // malformed pieces skipped
    std::string slug(web::FirstValue(query, "slug"));
    std::string url = AcceptedListURL(slug, APIHost()) ? slug : FirstPageURL();
    // The fetches end 3 s short of the answer's 30 s write deadline (set in
    // Setup.cpp), so that a slow API still leaves time to render and send
    // the page, with empty cards for the details that did not come; they
    // stop at once when the visitor has gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(27);
    auto call = GetPokemons(std::move(url), c.Done(), deadline);
    Pokemons fetched = co_await std::move(call);
    PageData page{NavigationLinks, std::make_shared<const Pokemons>(std::move(fetched))};
    const tmpl::Value data = TemplateValue(page);
    auto render = c.Render(200, "views/PaginationPokemons.gohtml", data, web::Compression::Fast);
    co_await std::move(render);
}

asio::awaitable<void> serveSendPagination(web::Context& c) {
    web::Values form;
    auto bind = c.BindForm(form, {"url"});
    if (bool bound = co_await std::move(bind); !bound) {
        auto home = c.Redirect(302, "/");
        co_await std::move(home);
        co_return;
    }
    NextURL next;
    next.URL = std::string(web::FirstValue(form, "url"));
    // Query-component escaping: "+" for a space, %XX (upper case) for all
    // but A-Z a-z 0-9 - _ . ~.
    const std::string location = "/pagination/?slug=" + web::QueryEscape(next.URL);
    auto redirect = c.Redirect(302, location);
    co_await std::move(redirect);
}

}  // namespace

web::HandlerFunc homePageHandler(std::shared_ptr<const Pokemons> catalogue) {
    auto kept = std::make_shared<web::KeptPage>();
    return [catalogue = std::move(catalogue), kept](web::Context& c) { return servePage(catalogue, kept, c); };
}

web::HandlerFunc paginationHandler() {
    return [](web::Context& c) { return servePagination(c); };
}

web::HandlerFunc sendPaginationHandler() {
    return [](web::Context& c) { return serveSendPagination(c); };
}

}  // namespace quorvane::app
