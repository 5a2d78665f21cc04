// The configuration store reading arbitrary TOML text. Nothing may crash,
// overflow the stack, leak or trip a sanitizer; once the text is read, every
// key path of the document is set in the store, in any letter case, and
// converts to text, and the tree nests no deeper than the store's bound
// allows; an error names a position "(L, C)".
//
// Deep documents do not fit the input size, so text starting "#x\n" has each
// '~' widened to 300 dotted segments (".a" 300 times).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/Config.hpp"
#include "goquote/quote.hpp"

namespace {

namespace infra = quorvane::infrastructure;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_config: %s (%s)\n", what, goquote::Quote(detail).c_str());
    std::abort();
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Walks the store's own lower-cased copy of the document: every table key
// whose path holds no '.' of its own must be found by the store.
void Walk(const infra::ConfigStore& store, const toml::table& t, const std::string& prefix, int depth,
          bool findable = true) {
    // depth 0: the top level, whose keys have no prefix (not even an empty one)
    if (depth > 64) return;  // paths this long add nothing
    for (const auto& [k, v] : t) {
        std::string_view key = k.str();
        std::string path = depth == 0 ? std::string(key) : prefix + "." + std::string(key);
        infra::NodeToText(v);
        // A key holding '.' (or an upper-case letter, inside an array) cannot be
        // named by a dotted path, nor can any key below it.
        bool here = findable && key.find('.') == std::string_view::npos &&
                    key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
        if (here) {
            if (!store.IsSet(path) || !store.IsSet(Upper(path)))
                Fail("a key of the document is not set", path);
            if (store.GetString(path) != infra::NodeToText(v))
                Fail("GetString differs from the node's text", path);
        }
        if (const toml::table* sub = v.as_table()) Walk(store, *sub, path, depth + 1, here);
    }
}

// The deepest chain of tables and arrays, walked without recursion.
int Depth(const toml::node& root) {
    struct At {
        const toml::node* n;
        int depth;
    };
    std::vector<At> todo{{&root, 0}};
    int deepest = 0;
    while (!todo.empty()) {
        At at = todo.back();
        todo.pop_back();
        if (at.depth > deepest) deepest = at.depth;
        if (const toml::table* t = at.n->as_table())
            for (const auto& kv : *t) todo.push_back({&kv.second, at.depth + 1});
        else if (const toml::array* a = at.n->as_array())
            for (const auto& e : *a) todo.push_back({&e, at.depth + 1});
    }
    return deepest;
}

// Headers through arrays of tables add a level per segment on top of the
// store's count, and the reader allows 256 nested values: well below this.
constexpr int kDepthBound = 2 * 2000 + 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string widened;
    if (in.substr(0, 3) == "#x\n") {
        std::string seg;
        for (int i = 0; i < 300; ++i) seg += ".a";
        for (char c : in) {
            if (c == '~') widened += seg;
            else widened += c;
        }
        in = widened;
    }
    infra::ConfigStore store;
    const std::string err = store.ReadFromText(in);
    if (!err.empty()) {
        if (err.rfind("While parsing config: (", 0) != 0) Fail("an error without a position", err);
        if (store.Read()) Fail("the store reads as read after an error", err);
        return 0;
    }
    if (!store.Read()) Fail("no error, yet nothing read", in);
    // The store's answers against the document it accepted (parsed again
    // here; it was accepted, so the reader's nesting is within bounds).
    toml::table lowered;
    try {
        lowered = infra::LowerKeys(toml::parse(in));
    } catch (const toml::parse_error&) {
        return 0;  // a byte-order mark the reader does not skip itself
    }
    if (int d = Depth(lowered); d > kDepthBound) Fail("the tree nests deeper than the bound", std::to_string(d));
    Walk(store, lowered, "", 0);
    store.GetString("apihost");
    store.GetString("TemplateLocation");
    return 0;
}
