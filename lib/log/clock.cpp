/*
 * Keeps one formatted text per form in each thread, so no lock is needed, and calls strftime again
 * only when the clock shows another second.
 */
#include "log/clock.hpp"

#include <ctime>

namespace qvlog {

namespace {

// The -1 matches no present clock reading, so a new slot formats first.
struct Formatted {
    std::time_t second = -1;
    char text[40];
    std::size_t size = 0;
};

}  // namespace

std::string_view SecondText(TimeForm form) {
    thread_local Formatted cache[2];
    Formatted& f = cache[form == TimeForm::Http ? 0 : 1];
    const std::time_t now = std::time(nullptr);
    if (now != f.second) {
        std::tm tm{};
        if (form == TimeForm::Http) {
            gmtime_r(&now, &tm);
            f.size = std::strftime(f.text, sizeof f.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        } else {
            localtime_r(&now, &tm);
            f.size = std::strftime(f.text, sizeof f.text, "%Y/%m/%d - %H:%M:%S", &tm);
        }
        f.second = now;
    }
    return {f.text, f.size};
}

}  // namespace qvlog
