// Decoding real catalogue bodies into records against simdjson's own parse
// of the same bytes, in the same run.
//
//   bench_json [--data=DIR] [benchmark flags]
//
// DIR holds index.json and details/*.json; without it the catalogue archive
// is extracted into a temporary folder (removed at the end). After the
// benchmarks, the ratio decode/parse of the median (or only) times is printed
// for the details and for the list page, and decode/hand-written code for
// the list page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "internal/domain/quorvane/RecordsJSON.hpp"

namespace fs = std::filesystem;

namespace {

const char* kArchive = "/work/shared/pokeapi/catalogue.tar.gz";

std::vector<std::string> g_details;
std::string g_index;
std::size_t g_detail_bytes = 0;

std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void Load(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir / "details"))
        if (e.path().extension() == ".json") g_details.push_back(ReadFile(e.path()));
    for (const auto& d : g_details) g_detail_bytes += d.size();
    // Bodies with simdjson's padding as spare capacity are parsed in place, by
    // simdjson and by the decoder alike.
    for (auto& d : g_details) d.reserve(d.size() + simdjson::SIMDJSON_PADDING);
    g_index = ReadFile(dir / "index.json");
    g_index.reserve(g_index.size() + simdjson::SIMDJSON_PADDING);
}

simdjson::dom::parser& Parser() {
    thread_local simdjson::dom::parser p;
    return p;
}

void BM_ParseDetails(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& body : g_details) {
            auto r = Parser().parse(body);
            benchmark::DoNotOptimize(r.error());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * g_detail_bytes));
}

void BM_DecodeDetails(benchmark::State& state) {
    std::size_t bad = 0;
    for (auto _ : state) {
        for (const auto& body : g_details) {
            quorvane::PokemonDetails d;
            bad += !qjson::Decode(body, d).empty();
            benchmark::DoNotOptimize(d);
        }
    }
    if (bad) state.SkipWithError("decode reported an error");
    state.SetBytesProcessed(std::int64_t(state.iterations() * g_detail_bytes));
}

void BM_ParseList(benchmark::State& state) {
    for (auto _ : state) {
        auto r = Parser().parse(g_index);
        benchmark::DoNotOptimize(r.error());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * g_index.size()));
}

void BM_DecodeList(benchmark::State& state) {
    for (auto _ : state) {
        quorvane::PokemonsAPIResponse r;
        if (!qjson::Decode(g_index, r).empty()) state.SkipWithError("decode reported an error");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * g_index.size()));
}

// The same list page filled by hand-written simdjson code (exact keys only,
// no checks): the cost of building the record itself.
void BM_HandList(benchmark::State& state) {
    for (auto _ : state) {
        quorvane::PokemonsAPIResponse r;
        simdjson::dom::element doc = Parser().parse(g_index).value_unsafe();
        simdjson::dom::array results = doc["results"].get_array().value_unsafe();
        r.Results.reserve(results.size());
        for (simdjson::dom::object o : results) {
            auto& x = r.Results.emplace_back();
            x.Name = std::string_view(o["name"].get_string().value_unsafe());
            x.URL = std::string_view(o["url"].get_string().value_unsafe());
        }
        r.Count = doc["count"].get_int64().value_unsafe();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * g_index.size()));
}

BENCHMARK(BM_ParseDetails)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDetails)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandList)->Unit(benchmark::kMicrosecond);

// Console output plus the times needed for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> time;  // name -> real time per iteration
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            if (r.run_type == Run::RT_Iteration && time.count(name + "/median")) continue;
            if (r.run_type == Run::RT_Aggregate) time[name + "/median"] = r.GetAdjustedRealTime();
            time[name] = r.GetAdjustedRealTime();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string data;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--data=", 0) == 0)
            data = a.substr(7);
        else
            args.push_back(argv[i]);
    }
    fs::path tmp;
    if (data.empty()) {
        char tmpl[] = "/tmp/bench_json.XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        tmp = tmpl;
        std::string cmd = std::string("tar -xzf ") + kArchive + " -C " + tmp.string();
        if (std::system(cmd.c_str()) != 0) return 1;
        data = tmp.string();
    }
    Load(data);
    if (!tmp.empty()) fs::remove_all(tmp);
    std::printf("%zu details, %.1f MB; list page %.1f KB\n", g_details.size(),
                g_detail_bytes / 1e6, g_index.size() / 1e3);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    auto ratio = [&](const char* a, const char* b) {
        if (rep.time.count(a) && rep.time.count(b))
            std::printf("ratio %s / %s = %.2f\n", a, b, rep.time[a] / rep.time[b]);
    };
    ratio("BM_DecodeDetails", "BM_ParseDetails");
    ratio("BM_DecodeList", "BM_ParseList");
    ratio("BM_DecodeList", "BM_HandList");
    benchmark::Shutdown();
}
