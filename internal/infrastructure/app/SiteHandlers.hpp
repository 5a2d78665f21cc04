// The site's request handlers (ApplicationServer's builders in Setup.hpp
// call these):
//
//   GET "/"                       homePageHandler: "views/Pokemons.gohtml",
//                                 200, with the catalogue the handler was
//                                 built with; the request's query and body
//                                 are not read.
//   GET "/pagination"             paginationHandler: the first "slug" of
//                                 the query (query rule of web::ParseQuery),
//                                 used when AcceptedListURL says so, else
//                                 FirstPageURL; fetched for this request with
//                                 co_await (no server thread waits), rendered
//                                 as "views/PaginationPokemons.gohtml", 200,
//                                 gzip-compressed at a fast level when the
//                                 client accepts it.
//   GET "/form/send-pagination"   sendPaginationHandler: binds the
//                                 form key "url" (NextURL); 302 to "/" when the
//                                 form cannot be read, else 302 to
//                                 "/pagination/?slug=" + the value escaped as
//                                 a query component.
//
// Every page gets a PageData of NavigationLinks and its catalogue. A failed
// render (a missing template, a template that fails while it runs) is the
// engine's recovery's: 500 with an empty body.
//
// The home page's bytes depend only on its fixed record, the fixed template
// set, the constant NavigationLinks and GetCurrentYear, so they are kept
// (web::KeptPage) under the year read at each request and rendered again
// when the year is another; a render that fails is not kept. The kept page
// goes out from its one shared buffer as identity, gzip or brotli by the
// request's Accept-Encoding, with an ETag (304 on If-None-Match), Vary:
// Accept-Encoding and Cache-Control: no-cache.
//
// Errors: the handlers throw only inside the engine's chain, whose recovery
// answers 500 (see above); nothing reaches the builders' caller.
#pragma once

#include "internal/domain/quorvane/Records.hpp"
#include "web/engine.hpp"

#include <memory>

namespace quorvane::app {

// The handler of "/" for `catalogue`, with a kept page of its own.
web::HandlerFunc homePageHandler(std::shared_ptr<const Pokemons> catalogue);
// The handlers of "/pagination" and "/form/send-pagination"; they hold nothing.
web::HandlerFunc paginationHandler();
web::HandlerFunc sendPaginationHandler();

}  // namespace quorvane::app
