// The catalogue fetcher: one list page of the API turned into a Pokemons.
//
//   SetAPIHost("127.0.0.1:8443");          // assembly, from config (optional)
//   FirstPageURL()      -> "https://127.0.0.1:8443/api/v2/pokemon?offset=0&limit=20"
//   WholeCatalogueURL() -> "https://127.0.0.1:8443/api/v2/pokemon/?offset=0&limit=1154"
//
//   auto call = GetPokemons(url);             // in a coroutine: holds no thread
//   auto call = GetPokemons(url, c.Done(), steady_clock::now() + 27s);  // a visitor's page
//   Pokemons p = co_await std::move(call);
//   Pokemons p = GetPokemonsBlocking(url);    // before any io_context runs; gives
//                                             // the freed heap back to the system
//
// (Make the awaitable in a statement of its own, as above: g++ 12 may destroy
// the temporaries of a co_await expression twice, e.g. a std::string built
// for the argument, which corrupts the heap.)
//
// GetPokemons fetches the list page (FirstPageURL for the empty text), decodes
// it, then starts every entry's details request at once and stores each
// condensed record by name as it arrives (the last received wins). Failures
// never reach the caller: each is printed as one whole line on stdout and
// leaves zero values. Nothing is cached; concurrent calls share only the
// process-wide HTTP client, whose in-flight slots they take in turn.
//
// A visitor's page passes its stop token and a deadline short of its
// answer's write deadline. At the deadline, details still on their way end
// with their failure lines (`Get "URL": context deadline exceeded`, then
// the JSON reader's line for the empty body) and leave zero records, so the
// page still goes out. Once stop is requested (the visitor has gone), the
// call ends at once: requests not yet sent are dropped without a line, each
// one on the wire is abandoned with one line (`Get "URL": context
// canceled`), and what was gathered is given back.
//
// Errors: none reach the caller: each failure is printed as its line on
// stdout and leaves zero values (see above).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "httpclient/client.hpp"
#include "internal/domain/quorvane/Records.hpp"

namespace quorvane {

// The API's host, with an optional port; "pokeapi.co" unless set. Set it
// before the first fetch; it is not meant to change while fetches run.
void SetAPIHost(std::string host);
std::string APIHost();

std::string FirstPageURL();
std::string WholeCatalogueURL();

// The list page at `url` (FirstPageURL when empty) with every entry's details.
// Resumes on the awaiting coroutine's executor; the list and the details are
// decoded on a small pool of decoding threads shared by every call.
boost::asio::awaitable<Pokemons> GetPokemons(
    std::string url, std::stop_token stop = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same on the calling thread (the call runs on a small pool of its own).
// Never call it on an io_context's thread.
Pokemons GetPokemonsBlocking(const std::string& url);

// One entry's details, condensed: starts the request in `group` (see
// httpclient::Group); when the answer has arrived, decodes it on `decode`
// and calls `done` there with the record (partly or wholly zero after a
// failure, which is printed; wholly zero and not decoded when the group was
// stopped).
void fetchIndividualPokemon(std::string pokemonURL, boost::asio::any_io_executor decode,
                            std::function<void(Pokemon)> done, const httpclient::Group& group);

}  // namespace quorvane
