// The head record of a request (request.hpp).
#include "http/request.hpp"

#include "http/head_checks.hpp"
#include "unicase/case.hpp"

#include <algorithm>

namespace httpserver {

namespace http = boost::beast::http;

Request::Request(http::verb method, std::string_view target, unsigned version)
    : Request(http::to_string(method), target, version) {}

Request::Request(std::string_view method, std::string_view target, unsigned version)
    : verb_(http::string_to_verb(method)), version_(version) {
    // Both are copied, so the caller's strings may go away once the constructor returns.
    method_ = keep(method);
    target_ = keep(target);
}

std::string_view Request::keep(std::string_view s) {
    if (!kept_) kept_ = std::make_shared<std::deque<std::string>>();
    // Counts the string object as well as its text: where a std::string takes 32 bytes, keeping
    // "Host" adds 36.
    kept_bytes_ += s.size() + sizeof(std::string);
    return kept_->emplace_back(s);
}

bool Request::keep_alive() const {
    bool keep_alive_token = false;
    for (const Field& f : fields_) {
        if (!unicase::EqualFoldASCII(f.name, "Connection")) continue;
        // Returning at once lets "close" win over a "keep-alive" token already seen in an earlier
        // field.
        if (head::has_token(f.value, "close")) return false;
        keep_alive_token = keep_alive_token || head::has_token(f.value, "keep-alive");
    }
    return version_ >= 11 || keep_alive_token;
}

// The pointer leads into fields_, so a later Add or Set on this request can leave it dangling.
const Field* Request::find(std::string_view name) const {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [name](const Field& f) { return unicase::EqualFoldASCII(f.name, name); });
    return it == fields_.end() ? nullptr : &*it;
}

std::size_t Request::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [name](const Field& f) { return unicase::EqualFoldASCII(f.name, name); }));
}

void Request::Add(std::string_view name, std::string_view value) {
    const std::string_view n = keep(name);
    fields_.push_back({n, keep(value)});
}

void Request::Set(std::string_view name, std::string_view value) {
    // Only the views are erased; their copies stay in kept_ and in kept_bytes_, so repeated calls
    // keep raising held_bytes().
    std::erase_if(fields_, [name](const Field& f) { return unicase::EqualFoldASCII(f.name, name); });
    Add(name, value);
}

// Capacity, not size: a parsed head of 3 fields counts at least the 16 slots the parser reserves.
std::size_t Request::held_bytes() const { return fields_.capacity() * sizeof(Field) + kept_bytes_; }

}  // namespace httpserver
