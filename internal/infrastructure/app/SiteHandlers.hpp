// The site's request handlers, built by ApplicationServer (Setup.hpp):
//
//   GET "/"                       pageHandler: "views/Pokemons.gohtml", 200,
//                                 with the whole catalogue fetched once when
//                                 the handler was built; the request itself
//                                 (query, headers, body) is not read.
//   GET "/pagination"             paginationPageHandler: the first "slug" of
//                                 the query (query rule of web::ParseQuery),
//                                 used when AcceptedListURL says so, else
//                                 FirstPageURL; fetched for this request with
//                                 co_await (no server thread waits), rendered
//                                 as "views/PaginationPokemons.gohtml", 200.
//   GET "/form/send-pagination"   slugSendPaginationRequestHandler: binds the
//                                 form key "url" (NextURL); 302 to "/" when the
//                                 form cannot be read, else 302 to
//                                 "/pagination/?slug=" + the value escaped as
//                                 a query component.
//
// Every page gets a PageData of NavigationLinks and its catalogue. A failed
// render (a missing template, a template that fails while it runs) is the
// engine's recovery's: 500 with an empty body.
#pragma once

#include "internal/infrastructure/app/Setup.hpp"
#include "internal/infrastructure/app/SiteURL.hpp"
