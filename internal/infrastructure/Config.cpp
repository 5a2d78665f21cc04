#include "internal/infrastructure/Config.hpp"
#include "goquote/quote.hpp"
#include "path/clean.hpp"
#include "unicase/case.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::infrastructure {

namespace {

constexpr std::string_view kExtensions[] = {"json", "toml",  "yaml",   "yml",    "properties", "props",
                                            "prop", "hcl",   "tfvars", "dotenv", "env",        "ini"};

// The system's error text, lower-cased at the start as Go's errno texts are.
std::string ErrnoText(int err) { return unicase::LowerInitial(std::strerror(err)); }

bool CountsAsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string p(dir);
    p.push_back('/');
    p.append(name);
    return qvpath::Clean(p);
}

// Reads a whole file; on failure returns the error as "op path: reason".
std::optional<std::string> ReadWholeFile(const std::string& path, std::string& out) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return "open " + path + ": " + ErrnoText(errno);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return "read " + path + ": " + ErrnoText(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

std::string_view SkipBOM(std::string_view s) {
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    using namespace std::string_view_literals;
    for (std::string_view bom : {"\x00\x00\xFE\xFF"sv, "\xFF\xFE\x00\x00"sv, "\xEF\xBB\xBF"sv, "\xFE\xFF"sv, "\xFF\xFE"sv})
        if (starts(bom)) return s.substr(bom.size());
    return s;
}

// The TOML reader nests one table per "." of a dotted key or table header and
// one level per array or inline table, and builds, copies and frees the tree
// recursively: a document nested absurdly deep would overflow the stack. The
// depth is followed outside strings and comments: a header's dots set the
// depth of the lines under it, each dot of a key goes one table deeper, and
// an array or inline table opens a level below its key. Arrays carry the
// depth across lines, so counting per line is not enough (an array may hold
// one inline table with a long dotted key per line, each inside the last).
// Passing kMaxDepth is refused with the position where it happens.
constexpr int kMaxDepth = 2000;

std::optional<std::string> CheckNesting(std::string_view s) {
    struct Level {
        char open;  // '[' or '{'
        int base, dots;
    };
    std::vector<Level> open;  // arrays and inline tables not yet closed
    std::size_t line = 1, lineStart = 0;
    int tableDepth = 0;     // depth of the table the last header named
    int base = 0;           // depth of the table the current key is in
    int dots = 0;           // dots of the current key so far
    bool inValue = false;   // past the key: dots are no longer key dots
    bool header = false;    // inside a [table] or [[array]] header
    auto refuse = [&](std::size_t i) -> std::optional<std::string> {
        return "While parsing config: (" + std::to_string(line) + ", " + std::to_string(i - lineStart + 1) +
               "): tables nested more than " + std::to_string(kMaxDepth) + " deep are not supported";
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
            if (open.empty()) {  // the end of a statement
                base = tableDepth;
                dots = 0;
                inValue = header = false;
            }
        } else if (c == '#') {
            while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            bool multi = s.substr(i, 3) == std::string(3, c);
            bool escapes = c == '"';
            std::size_t j = i + (multi ? 3 : 1);
            for (; j < s.size(); ++j) {
                if (escapes && s[j] == '\\') {
                    if (j + 1 < s.size() && s[j + 1] != '\n') ++j;  // a line-ending backslash keeps its line end
                } else if (s[j] == '\n') {
                    if (!multi) break;  // unterminated: the reader reports it
                    ++line;
                    lineStart = j + 1;
                } else if (s[j] == c && (!multi || s.substr(j, 3) == std::string(3, c))) {
                    if (multi) {
                        j += 2;
                        while (j + 1 < s.size() && s[j + 1] == c) ++j;  // up to two quotes may close it
                    }
                    break;
                }
            }
            if (j < s.size() && s[j] == '\n') --j;  // let the loop count the line end
            i = j;
        } else if (c == '.') {
            if (!inValue && base + ++dots > kMaxDepth) return refuse(i);
        } else if (c == '=') {
            inValue = true;
        } else if (c == '[' && open.empty() && !inValue) {
            if (!header) {  // a header (the second '[' of "[[" changes nothing)
                header = true;
                base = dots = 0;
            }
        } else if (c == '[' || c == '{') {
            open.push_back({c, base, dots});
            base += dots + 1;
            dots = 0;
            inValue = c == '[';  // an array holds values, an inline table keys
            if (base > kMaxDepth) return refuse(i);
        } else if (c == ']' || c == '}') {
            if (!open.empty()) {
                base = open.back().base;
                dots = open.back().dots;
                open.pop_back();
                inValue = true;
            } else if (header) {
                tableDepth = dots + 1;
                header = false;
                inValue = true;
            }
        } else if (c == ',' && !open.empty() && open.back().open == '{') {
            dots = 0;  // the next key of an inline table
            inValue = false;
        }
    }
    return std::nullopt;
}

bool ShellSpecial(char c) {
    return std::strchr("*#$@!?-", c) != nullptr || (c >= '0' && c <= '9');
}

bool AlphaNum(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and how many bytes it spans (name "" with width > 0:
// bad syntax, those bytes are dropped; width 0: no name, the "$" stays).
std::pair<std::string_view, std::size_t> ShellName(std::string_view s) {
    if (s[0] == '{') {
        if (s.size() > 2 && ShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
        for (std::size_t i = 1; i < s.size(); ++i)
            if (s[i] == '}') {
                if (i == 1) return {{}, 2};
                return {s.substr(1, i - 1), i + 1};
            }
        return {{}, 1};
    }
    if (ShellSpecial(s[0])) return {s.substr(0, 1), 1};
    std::size_t i = 0;
    while (i < s.size() && AlphaNum(s[i])) ++i;
    return {s.substr(0, i), i};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The working directory by the name the user reached it by: $PWD when it is
// absolute and names the same directory as "." (a directory entered through
// a symlink keeps the link's name), else the kernel's real path. nullopt when
// "." cannot be examined or the directory has no name (it was deleted).
std::optional<std::string> WorkingDirectory() {
    struct stat dot {};
    if (::stat(".", &dot) != 0) return std::nullopt;
    if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
        struct stat named {};
        if (::stat(pwd, &named) == 0 && SameFile(named, dot)) return std::string(pwd);
    }
    char* c = ::getcwd(nullptr, 0);
    if (!c) return std::nullopt;
    std::string cwd = c;
    std::free(c);
    return cwd;
}

// The directory made absolute and cleaned; nullopt when it is relative and
// the working directory cannot be named, as Go's filepath.Abs fails there.
std::optional<std::string> AbsPath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return qvpath::Clean(p);
    std::optional<std::string> cwd = WorkingDirectory();
    if (!cwd) return std::nullopt;
    return JoinPath(*cwd, p);
}

}  // namespace

std::string ExpandEnv(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t j = 0; j < s.size(); ++j) {
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out.append(s.substr(i, j - i));
        auto [name, w] = ShellName(s.substr(j + 1));
        if (name.empty() && w > 0) {
            // bad syntax: the bytes are dropped
        } else if (name.empty()) {
            out.push_back('$');
        } else if (const char* v = std::getenv(std::string(name).c_str())) {
            out.append(v);
        }
        j += w;
        i = j + 1;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

std::string FormatFloat(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string NodeToText(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return std::string(n.as_string()->get());
        case toml::node_type::integer: return std::to_string(n.as_integer()->get());
        case toml::node_type::floating_point: return FormatFloat(n.as_floating_point()->get());
        case toml::node_type::boolean: return n.as_boolean()->get() ? "true" : "false";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            n.visit([&](const auto& v) {
                if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                              toml::is_date_time<decltype(v)>)
                    os << v;
            });
            return os.str();
        }
        default: return "";  // tables and arrays
    }
}

toml::table LowerKeys(const toml::table& t) {
    toml::table out;
    for (const auto& [k, v] : t) {
        std::string key = unicase::ToLower(k.str());
        if (const toml::table* sub = v.as_table())
            out.insert_or_assign(key, LowerKeys(*sub));
        else
            v.visit([&](const auto& val) { out.insert_or_assign(key, val); });
    }
    return out;
}

ConfigStore::ConfigStore() = default;
ConfigStore::~ConfigStore() = default;
ConfigStore::ConfigStore(ConfigStore&&) noexcept = default;
ConfigStore& ConfigStore::operator=(ConfigStore&&) noexcept = default;

void ConfigStore::SetConfigName(std::string_view name) {
    if (name.empty()) return;
    name_ = name;
    file_.clear();
}

void ConfigStore::SetConfigType(std::string_view type) {
    if (!type.empty()) type_ = type;
}

void ConfigStore::AddConfigPath(std::string_view dir) {
    if (dir.empty()) return;
    std::optional<std::string> abs = AbsPath(ExpandEnv(dir));
    if (!abs) return;  // the search then fails naming the directories it has
    if (std::find(paths_.begin(), paths_.end(), *abs) == paths_.end()) paths_.push_back(*abs);
}

std::string ConfigStore::ReadInConfig() {
    if (file_.empty()) {
        for (const std::string& dir : paths_) {
            for (std::string_view ext : kExtensions) {
                std::string cand = JoinPath(dir, name_ + "." + std::string(ext));
                if (CountsAsFile(cand)) {
                    file_ = cand;
                    break;
                }
            }
            if (file_.empty() && !type_.empty()) {
                std::string cand = JoinPath(dir, name_);
                if (CountsAsFile(cand)) file_ = cand;
            }
            if (!file_.empty()) break;
        }
        if (file_.empty()) {
            std::string list = "[";
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                if (k) list.push_back(' ');
                list += paths_[k];
            }
            list.push_back(']');
            return "Config File " + goquote::Quote(name_) + " Not Found in " + goquote::Quote(list);
        }
    }
    std::string content;
    if (std::optional<std::string> err = ReadWholeFile(file_, content)) return *err;
    return ReadFromText(content);
}

std::string ConfigStore::ReadFromText(std::string_view content) {
    std::string_view text = SkipBOM(content);
    if (std::optional<std::string> err = CheckNesting(text)) return *err;
    try {
        toml::table parsed = toml::parse(text);
        values_ = std::make_unique<toml::table>(LowerKeys(parsed));
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return "While parsing config: (" + std::to_string(at.line) + ", " + std::to_string(at.column) +
               "): " + std::string(e.description());
    }
    return {};
}

const toml::node* ConfigStore::Find(std::string_view key) const {
    if (!values_) return nullptr;
    std::string lower = unicase::ToLower(key);
    const toml::table* t = values_.get();
    std::string_view rest = lower;
    for (;;) {
        std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        const toml::node* n = t->get(part);
        if (!n || dot == std::string_view::npos) return n;
        t = n->as_table();
        if (!t) return nullptr;
        rest = rest.substr(dot + 1);
    }
}

bool ConfigStore::IsSet(std::string_view key) const { return Find(key) != nullptr; }

std::string ConfigStore::GetString(std::string_view key) const {
    const toml::node* n = Find(key);
    return n ? NodeToText(*n) : std::string();
}

ConfigStore& Store() {
    static ConfigStore store;
    return store;
}

void ConfigSetup(std::string_view name, std::string_view dir) {
    ConfigStore& s = Store();
    s.SetConfigName(name);
    s.SetConfigType("toml");
    s.AddConfigPath(dir);
}

// The text of a configuration that cannot be read, as the process's fatal line.
std::string ConfigFileError(const std::string& why) { return "fatal error config file in infrastructure: " + why; }

std::string LoadConfig() {
    ConfigStore& s = Store();
    if (s.Read() || !s.Named()) return {};
    std::string err = s.ReadInConfig();
    return err.empty() ? err : ConfigFileError(err);
}

// The keys a configuration must set: none, so a file without
// TemplateLocation is accepted (the templates are then looked for under
// "/web/templates").
const std::vector<std::string> kRequiredKeys;

std::string GetConfig(std::string& templateLocation) {
    if (std::string err = Store().ReadInConfig(); !err.empty()) return ConfigFileError(err);
    if (std::string err = ValidateVariablesAreSet(kRequiredKeys); !err.empty()) return err;
    templateLocation = Store().GetString("TemplateLocation");
    return {};
}

std::string ValidateVariablesAreSet(const std::vector<std::string>& keys) {
    for (const std::string& k : keys)
        if (!Store().IsSet(k)) return k + " variable was not set!\nAborting application start!";
    return {};
}

std::string GetAPIHost() {
    std::string host = Store().GetString("APIHost");
    return host.empty() ? "pokeapi.co" : host;
}

std::string GetAdminAddress() { return Store().GetString("AdminAddress"); }

std::string ReadSettingsAgain(Settings& out) {
    const ConfigStore& process = Store();
    ConfigStore again;
    again.SetConfigName(process.ConfigName());
    again.SetConfigType(process.ConfigType());
    for (const std::string& dir : process.ConfigPaths()) again.AddConfigPath(dir);
    if (std::string err = again.ReadInConfig(); !err.empty()) return err;
    out.TemplateLocation = again.GetString("TemplateLocation");
    out.APIHost = again.GetString("APIHost");
    if (out.APIHost.empty()) out.APIHost = "pokeapi.co";
    out.AdminAddress = again.GetString("AdminAddress");
    return {};
}

}  // namespace quorvane::infrastructure
