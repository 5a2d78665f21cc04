// Parses the input as a template, then escapes and executes it on a small
// record, through the HTML template set. Nothing may crash, leak or trip a
// sanitizer; errors are fine.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/html/set.hpp"

namespace {

struct Item {
    std::string Name;
    std::int64_t N = 0;
};
const tmpl::TypeDesc* template_type(const Item*) {
    static const tmpl::FieldDesc f[] = {tmpl::field<&Item::Name>("Name"),
                                              tmpl::field<&Item::N>("N")};
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Item", f};
    return &t;
}

struct Record {
    std::string Text;
    std::string URL;
    std::int64_t Count = 0;
    double Ratio = 0;
    bool Flag = false;
    std::vector<Item> Items;
    std::map<std::string, std::string> Tags;
};
const tmpl::TypeDesc* items_type() { return tmpl::vector_type<Item>("[]main.Item"); }
const tmpl::TypeDesc* tags_type() {
    return tmpl::map_type<std::string>("map[string]string");
}
const tmpl::TypeDesc* template_type(const Record*) {
    static const tmpl::FieldDesc f[] = {
        tmpl::field<&Record::Text>("Text"),
        tmpl::field<&Record::URL>("URL"),
        tmpl::field<&Record::Count>("Count"),
        tmpl::field<&Record::Ratio>("Ratio"),
        tmpl::field<&Record::Flag>("Flag"),
        tmpl::field_ref<&Record::Items, &items_type>("Items"),
        tmpl::field_ref<&Record::Tags, &tags_type>("Tags")};
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Record", f};
    return &t;
}

const Record& record() {
    static const Record r = [] {
        Record x;
        x.Text = "a<b>\"c'&\xe2\x80\xa8\xff";
        x.URL = "javascript:alert(1)";
        x.Count = -3;
        x.Ratio = 2.5e-7;
        x.Flag = true;
        x.Items = {{"one", 1}, {"</script>", 2}};
        x.Tags = {{"k", "v"}, {"x", "y z"}};
        return x;
    }();
    return r;
}

std::size_t count(std::string_view s, std::string_view w) {
    std::size_t n = 0;
    for (std::size_t i = s.find(w); i != std::string_view::npos; i = s.find(w, i + 1)) ++n;
    return n;
}

tmpl::Value echo(const tmpl::Function&, std::span<const tmpl::Value> args,
                       tmpl::CallContext&) {
    return args.empty() ? tmpl::make_nil() : args[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Nested ranges and repeated template calls multiply the work of both
    // the pass and execution; keep inputs whose cost is bounded.
    std::size_t loops = count(text, "range");
    std::size_t calls = count(text, "template") + count(text, "block");
    if (loops > 8 || calls > 8) return 0;

    tmpl::FuncMap funcs;
    tmpl::Function f;
    f.params = {nullptr};
    f.variadic = true;
    f.call = &echo;
    funcs["echo"] = f;
    tmpl::html::Set set(funcs);
    if (!set.add_text("t.gohtml", text).empty()) return 0;
    auto execute = [&](std::string_view name, const tmpl::Value& v, std::string& out) {
        (void)set.render(name, v, out);
    };
    // Escaping errors are reported by execution; the executor only runs the
    // input when its cost is plainly bounded.
    std::string out;
    if (loops <= 3 && calls <= 1) {
        execute("t.gohtml", tmpl::make_value(record()), out);
        out.clear();
        execute("t.gohtml", tmpl::make_value(record()), out);  // already escaped
    } else {
        execute("nope", tmpl::make_nil(), out);
    }
    return 0;
}
