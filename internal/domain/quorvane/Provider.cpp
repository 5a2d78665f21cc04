#include "internal/domain/quorvane/Provider.hpp"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cpus/cpus.hpp"
#include "httpclient/client.hpp"
#include "internal/domain/quorvane/RecordsJSON.hpp"
#include "log/log.hpp"

namespace quorvane {
namespace asio = boost::asio;

namespace {

std::mutex g_hostMu;
std::string g_host = "pokeapi.co";

void printIf(const std::string& line) {
    if (!line.empty()) qvlog::Stdout(line);
}

// Prints the exchange's failures in order (no answer, or a broken body),
// then decodes whatever body there is and prints the decoder's fault.
// The body is released afterwards.
template <class T>
void decodeAnswer(httpclient::Response& r, T& out) {
    if (r.cancelled) {  // nobody waits for the page: only an abandoned request's line
        printIf(r.error);
        return;
    }
    printIf(r.error);
    printIf(r.readError);
    printIf(qjson::Decode(r.body, out));
    std::string().swap(r.body);
}

Pokemon condense(const PokemonDetails& d) {
    Pokemon p;
    p.Name = d.Name;
    p.Weight = d.Weight;
    p.Height = d.Height;
    size_t moves = std::min<size_t>(d.Moves.size(), 4);
    for (size_t i = 0; i < moves; ++i) {
        p.Moves += d.Moves[i].Move.Name;
        p.Moves += ' ';
    }
    for (const auto& t : d.Types) {
        p.Types += t.Type.Name;
        p.Types += ' ';
    }
    p.Image = d.Sprites.Other.OfficialArtwork.FrontDefault;
    return p;
}

// The gathering state of one GetPokemons call, shared with its requests.
struct Gather {
    std::mutex mu;
    std::map<std::string, Pokemon> map;
    size_t remaining = 0;
    std::function<void()> wake;  // resumes the caller once remaining is 0

    // Called under `mu` as each record arrives, so a later record of the
    // same name replaces the earlier one.
    void store(Pokemon p) {
        std::string name = p.Name;
        map.insert_or_assign(std::move(name), std::move(p));
    }
};

// The threads that decode details bodies, shared by every call: the twenty
// bodies of a page decode side by side rather than one after another on the
// caller's thread, and never on the client's I/O threads. Few threads, as
// each keeps a parser sized for the largest body it has seen.
asio::any_io_executor decoders() {
    static asio::thread_pool* pool = [] {
        const int cpus = static_cast<int>(cpus::Usable());
        return new asio::thread_pool(static_cast<size_t>(std::clamp(cpus, 1, 4)));
    }();  // never destroyed: fetches may still end while the process exits
    return pool->get_executor();
}

}  // namespace

void SetAPIHost(std::string host) {
    std::lock_guard<std::mutex> lock(g_hostMu);
    g_host = std::move(host);
}

std::string APIHost() {
    std::lock_guard<std::mutex> lock(g_hostMu);
    return g_host;
}

std::string FirstPageURL() { return "https://" + APIHost() + "/api/v2/pokemon?offset=0&limit=20"; }

std::string WholeCatalogueURL() {
    return "https://" + APIHost() + "/api/v2/pokemon/?offset=0&limit=1154";
}

namespace {

// Decodes one details answer on `decode` and hands its record to `done` there.
// The answer of a stopped call is not decoded: nobody waits for its page, so
// it is ended where it is, without a turn on the decoding threads (a call of a
// thousand entries would otherwise queue a thousand jobs ahead of the pages
// that are still wanted). That holds too for an answer that came whole just
// as its visitor went, and for one whose visitor went while it waited for
// its turn.
template <class Executor>
void decodeDetails(const Executor& decode, httpclient::Response r, std::function<void(Pokemon)> done,
                   const std::stop_token& stop) {
    if (r.cancelled || stop.stop_requested()) {
        if (r.cancelled) printIf(r.error);
        return done(Pokemon{});
    }
    asio::post(decode, [r = std::move(r), done = std::move(done), stop]() mutable {
        if (stop.stop_requested()) return done(Pokemon{});
        PokemonDetails details;
        decodeAnswer(r, details);
        done(condense(details));
    });
}

}  // namespace

void fetchIndividualPokemon(std::string pokemonURL, asio::any_io_executor decode,
                            std::function<void(Pokemon)> done, const httpclient::Group& group) {
    // The callback holds work on `decode` until the client drops it, after
    // the post has returned (see httpclient::AsyncGet).
    auto work = asio::prefer(decode, asio::execution::outstanding_work.tracked);
    httpclient::Get(
        std::move(pokemonURL),
        [decode = std::move(work), done = std::move(done)](httpclient::Response r) mutable {
            decodeDetails(decode, std::move(r), std::move(done), std::stop_token{});
        },
        group);
}

asio::awaitable<Pokemons> GetPokemons(std::string url, std::stop_token stop,
                                      std::chrono::steady_clock::time_point deadline) {
    std::string listURL = url.empty() ? FirstPageURL() : std::move(url);
    // The list and its details are one group of the client's: one lane (and
    // so its connection; calls spread over the lanes, a call's fetches do
    // not), the call's deadline and stop token, and a turn of its own for
    // the client's in-flight slots.
    const httpclient::Group page(stop, deadline);

    // Awaitables are made in statements of their own: g++ 12 can destroy
    // temporaries of a co_await expression twice.
    PokemonsAPIResponse list;
    {
        auto get = httpclient::AsyncGet(listURL, page);
        httpclient::Response r = co_await std::move(get);
        // A visitor who has gone wants no page: the list is not even decoded.
        if (r.cancelled || stop.stop_requested()) {
            if (r.cancelled) printIf(r.error);
            co_return Pokemons{};
        }
        // The list is decoded on the decoding threads, not on the caller's
        // (a server thread, shared with other visitors' connections: a burst
        // of whole-catalogue lists decoded there held up their pages), and
        // not at all when its visitor went while it waited for its turn.
        auto decodeList = [&r, &list, &stop](auto handler) {
            auto hex = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(decoders(), [&r, &list, &stop, h, hex] {
                const bool gone = stop.stop_requested();
                if (!gone) decodeAnswer(r, list);
                asio::post(hex, [h, gone] { std::move(*h)(gone); });
            });
        };
        // A list that brought no body (its fetch failed) has only its lines
        // to write: that is done here, and starts no decoding thread.
        if (r.body.empty()) {
            decodeAnswer(r, list);
        } else {
            auto decoded =
                asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(decodeList, asio::use_awaitable);
            const bool gone = co_await std::move(decoded);
            if (gone || stop.stop_requested()) co_return Pokemons{};
        }
    }

    Pokemons out;
    out.Count = list.Count;
    out.Next = std::move(list.Next);
    out.Previous = std::move(list.Previous);
    const size_t n = list.Results.size();
    if (n == 0) co_return out;

    auto g = std::make_shared<Gather>();
    g->remaining = n;
    auto arrived = [g](Pokemon p) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(g->mu);
            g->store(std::move(p));
            if (--g->remaining == 0) wake = std::move(g->wake);
        }
        if (wake) wake();
    };
    // Every entry's details request, started together as fetchIndividualPokemon
    // would start each: while they wait for their turns they cost their URLs
    // alone, so a list of a thousand entries whose visitor goes costs little.
    std::vector<std::string> urls;
    urls.reserve(n);
    for (auto& entry : list.Results) urls.push_back(std::move(entry.URL));
    std::vector<PokemonAPIResult>().swap(list.Results);
    auto work = asio::prefer(decoders(), asio::execution::outstanding_work.tracked);
    httpclient::GetEach(
        std::move(urls),
        [work, arrived, stop](size_t, httpclient::Response r) { decodeDetails(work, std::move(r), arrived, stop); },
        page);

    // Wait, holding no thread, until every request has arrived or failed.
    auto waitAll = [g](auto handler) {
        // The last record arrives on a decoding thread: the resumption holds
        // work on the caller's executor until its post has returned, so that
        // the caller's context cannot finish (and be destroyed) under it.
        auto hex = asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h, hex] { asio::post(hex, [h] { std::move (*h)(); }); };
        std::unique_lock<std::mutex> lock(g->mu);
        if (g->remaining == 0) {
            lock.unlock();
            resume();
        } else {
            g->wake = resume;
        }
    };
    auto allArrived =
        asio::async_initiate<decltype(asio::use_awaitable), void()>(waitAll, asio::use_awaitable);
    co_await std::move(allArrived);

    std::lock_guard<std::mutex> lock(g->mu);
    out.PokemonMap = std::move(g->map);
    co_return out;
}

Pokemons GetPokemonsBlocking(const std::string& url) {
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    asio::thread_pool pool(threads);
    auto result = asio::co_spawn(pool, GetPokemons(url), asio::use_future);
    Pokemons p = result.get();
    pool.join();
    // The bodies of a large call are gone; give their heap back to the system.
    malloc_trim(0);
    return p;
}

}  // namespace quorvane
