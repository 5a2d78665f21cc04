// Renders a template with our engine and compares with the reference
// engine's --repeat figure on the same templates and data: ns/page on one
// thread, allocations per render (operator new is counted in this binary),
// the ratio, and for the home page (bench/template/templates, about 1150
// cards of the real catalogue) pages/s on 1, 2 and 4 threads (best of three
// interleaved rounds each).
//
//   bench_template --data home.json --oracle scripts/oracle.sh [--seconds S] FILE...
//   bench_template --as generic --data D.json --oracle O [--seconds S] FILE...
//       (a template of bench/template/small, executed by its file's name,
//        with the JSON as the oracle's --as generic reads it)
//   bench_template --steps ...   (every escaper chain step by step, for the
//       paired runs that keep a direct chain: see html/escapers.cpp)
//   bench_template --data home.json --pages N [--threads T] FILE...   (renders
//   N pages, on each of T threads, and stops: for instruction and cycle
//   counts under perf stat or valgrind --tool=callgrind; cycles per page on
//   T threads against one show what the threads contend for)
// (bench/template/run.sh prepares the data and runs both.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/quorvane/RecordsView.hpp"
#include "render.hpp"
#include "tmpl/html/escapers.hpp"
#include "tmpl/html/set.hpp"

static std::atomic<long long> g_allocs{0};
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using Clock = std::chrono::steady_clock;

static std::string run_capture(const std::string& cmd, std::string* err_out) {
    std::string out;
    std::string full = cmd + " 2>/tmp/bench_template_oracle.err";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    if (err_out) {
        FILE* e = fopen("/tmp/bench_template_oracle.err", "r");
        if (e) {
            while ((n = fread(buf, 1, sizeof buf, e)) > 0) err_out->append(buf, n);
            fclose(e);
        }
    }
    return out;
}

int main(int argc, char** argv) {
    std::string data_file, oracle, as = "pagedata";
    double seconds = 2;
    long long profile_pages = -1;
    int profile_threads = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data" && i + 1 < argc) data_file = argv[++i];
        else if (a == "--oracle" && i + 1 < argc) oracle = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--pages" && i + 1 < argc) profile_pages = std::atoll(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) profile_threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--as" && i + 1 < argc) as = argv[++i];
        else if (a == "--steps") tmpl::html::use_direct_chains(false);
        else files.push_back(a);
    }
    if (data_file.empty() || files.empty()) {
        std::fprintf(stderr, "usage: bench_template [--as pagedata|generic] --data F [--oracle O] [--seconds S] FILE...\n");
        return 3;
    }
    const bool home = as == "pagedata";
    const std::string name = home ? "views/Pokemons.gohtml" : files[0].substr(files[0].rfind('/') + 1);
    std::string raw, err;
    {
        FILE* f = std::fopen(data_file.c_str(), "rb");
        if (!f) { std::perror(data_file.c_str()); return 3; }
        char buf[65536];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
        std::fclose(f);
    }
    quorvane::PageData page;
    tmpl::Json json;
    bool loaded = home ? template_render::LoadPageData(raw, page, &err) : template_render::LoadGenericData(raw, json, &err);
    if (!loaded) { std::fprintf(stderr, "data: %s\n", err.c_str()); return 3; }
    tmpl::html::Set set(template_render::PageFunctions());
    if (err = set.load_files(files); !err.empty()) { std::fprintf(stderr, "parse: %s\n", err.c_str()); return 1; }
    const tmpl::Value data = home ? quorvane::TemplateValue(page) : tmpl::make_json(json);
    std::string first;
    if (err = set.render(name, data, first); !err.empty()) { std::fprintf(stderr, "exec: %s\n", err.c_str()); return 2; }
    // Per card for the home page; per render for a small template.
    std::size_t cards = home ? page.Data->PokemonMap.size() : 1;
    if (home) std::printf("page: %zu cards, %zu bytes\n", cards, first.size());
    else std::printf("template %s: %zu bytes of template text, %zu bytes of output\n", name.c_str(),
                     std::size_t(set.core().lookup(name)->source->size()), first.size());
    if (profile_pages >= 0) {
        std::atomic<bool> same{true};
        auto pages = [&] {
            std::string out;
            out.reserve(first.size() + 4096);
            for (long long k = 0; k < profile_pages; ++k) {
                out.clear();
                (void)set.render(name, data, out);
            }
            if (profile_pages > 0 && out.size() != first.size()) same = false;
        };
        std::vector<std::thread> ts;
        for (int t = 1; t < profile_threads; ++t) ts.emplace_back(pages);
        pages();
        for (auto& t : ts) t.join();
        return same ? 0 : 1;
    }

    // Allocations of one render into a reserved buffer.
    {
        std::string out;
        out.reserve(first.size() + 4096);
        long long before = g_allocs.load();
        (void)set.render(name, data, out);
        long long n = g_allocs.load() - before;
        if (home) std::printf("allocations per render: %lld (%.3f per card)\n", n, double(n) / double(cards));
        else std::printf("allocations per render: %lld\n", n);
    }

    auto render_for = [&](double secs, long long& pages) {
        std::string out;
        out.reserve(first.size() + 4096);
        pages = 0;
        auto end = Clock::now() + std::chrono::duration<double>(secs);
        while (Clock::now() < end) {
            for (int k = 0; k < 10; ++k) {
                out.clear();
                (void)set.render(name, data, out);
                ++pages;
            }
        }
    };
    long long pages;
    auto t0 = Clock::now();
    render_for(seconds, pages);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(pages);
    std::printf("ours, 1 thread: %.0f ns/page\n", ns);

    // Thread scaling: the machine is shared, so the thread counts take turns
    // over three rounds and each keeps its best rate.
    const int kThreads[] = {1, 2, 4};
    double best_rate[3] = {0, 0, 0};
    for (int round = 0; home && round < 3; ++round) {
        for (int k = 0; k < 3; ++k) {
            int threads = kThreads[k];
            std::vector<long long> counts(static_cast<std::size_t>(threads));
            std::vector<std::thread> ts;
            auto s = Clock::now();
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([&, t] { render_for(seconds, counts[std::size_t(t)]); });
            for (auto& t : ts) t.join();
            double el = std::chrono::duration<double>(Clock::now() - s).count();
            long long total = 0;
            for (auto c : counts) total += c;
            best_rate[k] = std::max(best_rate[k], double(total) / el);
        }
    }
    for (int k = 0; home && k < 3; ++k)
        std::printf("ours, %d threads (best of 3 rounds): %.0f pages/s (%.2fx of 1 thread)\n", kThreads[k],
                    best_rate[k], best_rate[k] / best_rate[0]);

    if (!oracle.empty()) {
        // The machine is shared: alternate the two engines and keep each
        // one's best figure, so that a busy moment does not decide the ratio.
        std::string files_arg;
        for (auto& f : files) files_arg += " '" + f + "'";
        long long repeat = std::max<long long>(20, (long long)(seconds * 1e9 / (ns * 25)));
        std::string cmd = "'" + oracle + "' --data '" + data_file + "' --as " + as + " --exec " + name +
                          " --repeat " + std::to_string(repeat) + files_arg;
        double best_oracle = 1e300, best_ours = ns;
        bool same = true;
        for (int round = 0; round < 3; ++round) {
            std::string oerr;
            std::string oout = run_capture(cmd, &oerr);
            auto k = oerr.find("ns/op: ");
            if (k == std::string::npos) {
                std::printf("oracle failed: %s\n", oerr.c_str());
                return 1;
            }
            best_oracle = std::min(best_oracle, std::atof(oerr.c_str() + k + 7));
            same = same && oout == first;
            auto s0 = Clock::now();
            render_for(seconds, pages);
            best_ours = std::min(best_ours, std::chrono::duration<double, std::nano>(Clock::now() - s0).count() /
                                                double(pages));
        }
        std::printf("oracle (Go html/template, --repeat %lld, best of 3): %.0f ns/page\n", repeat, best_oracle);
        std::printf("ours (best of 4 runs): %.0f ns/page\n", best_ours);
        std::printf("output identical to the oracle's: %s\n", same ? "yes" : "NO");
        std::printf("ratio oracle/ours (1 thread): %.1fx\n", best_oracle / best_ours);
    }
    return 0;
}
