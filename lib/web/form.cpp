// Multipart form bodies (multipart/form-data) for form binding.
#include "web/text.hpp"

#include <cctype>
#include <string>

namespace web::detail {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Parses "type/sub; k=v; k2=\"quoted\"" into its lower-cased type and
// parameters (keys lower-cased). False when it cannot be read.
bool parse_media_type(std::string_view v, std::string& type,
                      std::vector<std::pair<std::string, std::string>>& params) {
    auto semi = v.find(';');
    type = lower(trim(v.substr(0, semi)));
    if (type.empty() || type.find('/') == std::string::npos) return false;
    if (semi == std::string_view::npos) return true;
    std::string_view rest = v.substr(semi + 1);
    while (true) {
        rest = trim(rest);
        if (rest.empty()) return true;
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) return false;
        std::string key = lower(trim(rest.substr(0, eq)));
        if (key.empty()) return false;
        rest = trim(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            if (i >= rest.size()) return false;
            rest = rest.substr(i + 1);
        } else {
            auto end = rest.find(';');
            value = std::string(trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        params.emplace_back(std::move(key), std::move(value));
        rest = trim(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
    }
}

std::string_view param(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view k,
                       bool* found = nullptr) {
    for (const auto& [key, v] : ps)
        if (key == k) {
            if (found) *found = true;
            return v;
        }
    if (found) *found = false;
    return {};
}

}  // namespace

bool is_multipart_form(std::string_view ct, std::string& boundary, bool& has_boundary) {
    if (ct.empty()) return false;
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parse_media_type(ct, type, params) || type != "multipart/form-data") return false;
    boundary = std::string(param(params, "boundary", &has_boundary));
    if (boundary.empty()) has_boundary = false;
    return true;
}

bool read_multipart(std::string_view body, std::string_view boundary, Values& out) {
    const std::string dash = "--" + std::string(boundary);
    // The first delimiter: at the start or after a line end (a preamble may
    // come before it).
    std::size_t pos;
    if (body.substr(0, dash.size()) == dash) {
        pos = 0;
    } else {
        pos = body.find("\n" + dash);
        if (pos == std::string_view::npos) return false;
        pos += 1;
    }
    for (;;) {
        pos += dash.size();
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        // Rest of the delimiter line: optional blanks, then a line end.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) == "\r\n") pos += 2;
        else if (body.substr(pos, 1) == "\n") pos += 1;
        else return false;
        // Part headers.
        std::string name;
        bool is_file = false;
        for (;;) {
            auto eol = body.find('\n', pos);
            if (eol == std::string_view::npos) return false;
            std::string_view line = body.substr(pos, eol - pos);
            pos = eol + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return false;
            if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
            std::string type;
            std::vector<std::pair<std::string, std::string>> ps;
            if (!parse_media_type(std::string("x/") + std::string(trim(line.substr(colon + 1))), type, ps))
                continue;
            name = std::string(param(ps, "name"));
            bool has_filename = false;
            param(ps, "filename", &has_filename);
            is_file = has_filename;
        }
        // Part body, up to the next delimiter line.
        auto next = body.find("\n" + dash, pos);
        if (next == std::string_view::npos) return false;
        std::size_t end = next;
        if (end > pos && body[end - 1] == '\r') --end;
        if (!name.empty() && !is_file) out[name].emplace_back(body.substr(pos, end - pos));
        pos = next + 1;
    }
}

}  // namespace web::detail
