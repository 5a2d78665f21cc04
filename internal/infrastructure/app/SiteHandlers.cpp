// The site's three request handlers.
#include "internal/domain/quorvane/Provider.hpp"
#include "internal/domain/quorvane/RecordsView.hpp"
#include "internal/infrastructure/app/SiteHandlers.hpp"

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

asio::awaitable<void> servePage(std::shared_ptr<const Pokemons> catalogue, web::Context& c) {
    PageData page{NavigationLinks, std::move(catalogue)};
    const gotemplate::Value data = template_value(page);
    auto render = c.Render(200, "views/Pokemons.gohtml", data);
    co_await std::move(render);
}

asio::awaitable<void> servePagination(web::Context& c) {
    web::Values query = web::ParseQuery(c.RawQuery());  // malformed pieces skipped
    std::string slug(web::FirstValue(query, "slug"));
    std::string url = AcceptedListURL(slug, APIHost()) ? slug : FirstPageURL();
    auto call = GetPokemons(std::move(url));
    Pokemons fetched = co_await std::move(call);
    PageData page{NavigationLinks, std::make_shared<const Pokemons>(std::move(fetched))};
    const gotemplate::Value data = template_value(page);
    auto render = c.Render(200, "views/PaginationPokemons.gohtml", data);
    co_await std::move(render);
}

asio::awaitable<void> serveSendPagination(web::Context& c) {
    web::Values form;
    if (!c.BindForm(form)) {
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

web::HandlerFunc ApplicationServer::pageHandler() {
    // Fetched once, on the main line before the server listens; every request
    // renders this same record.
    auto catalogue = std::make_shared<const Pokemons>(GetPokemonsBlocking(WholeCatalogueURL()));
    return [catalogue](web::Context& c) { return servePage(catalogue, c); };
}

web::HandlerFunc ApplicationServer::paginationPageHandler() {
    return [](web::Context& c) { return servePagination(c); };
}

web::HandlerFunc ApplicationServer::slugSendPaginationRequestHandler() {
    return [](web::Context& c) { return serveSendPagination(c); };
}

}  // namespace quorvane::app
