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

asio::awaitable<void> servePage(std::shared_ptr<const Pokemons> catalogue, web::Context& c) {
    PageData page{NavigationLinks, std::move(catalogue)};
    co_await c.Render(200, "views/Pokemons.gohtml", template_value(page));
}

asio::awaitable<void> servePagination(web::Context& c) {
    web::Values query = web::ParseQuery(c.RawQuery());  // malformed pieces skipped
    std::string slug(web::FirstValue(query, "slug"));
    std::string url = AcceptedListURL(slug, APIHost()) ? slug : FirstPageURL();
    // co_await stays out of the braced initialiser: g++ 12 destroys the
    // initialiser's temporaries twice when a co_await suspends inside one.
    auto fetched = std::make_shared<const Pokemons>(co_await GetPokemons(std::move(url)));
    PageData page{NavigationLinks, std::move(fetched)};
    co_await c.Render(200, "views/PaginationPokemons.gohtml", template_value(page));
}

asio::awaitable<void> serveSendPagination(web::Context& c) {
    web::Values form;
    if (!c.BindForm(form)) {
        co_await c.Redirect(302, "/");
        co_return;
    }
    NextURL next;
    next.URL = std::string(web::FirstValue(form, "url"));
    // Query-component escaping: "+" for a space, %XX (upper case) for all
    // but A-Z a-z 0-9 - _ . ~.
    co_await c.Redirect(302, "/pagination/?slug=" + web::QueryEscape(next.URL));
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
