/*
 * Builds a metrics page as one growing string: each call appends to text_, so the output keeps the
 * order of the calls. Samples and histograms share one routine for the name and labels, then
 * append the value and a line feed. Nothing checks names or order, so the caller must write a
 * family's header before its series.
 */
#include "admin/exposition.hpp"

#include <charconv>
#include <cmath>

namespace admin {

namespace {

// Label values stand between double quotes, so a quote inside them must be escaped; HELP text runs
// to the line's end and keeps its quotes.
void append_escaped(std::string& out, std::string_view s, bool quote_too) {
    for (char ch : s) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '"' && quote_too) out += "\\\"";
        else out += ch;
    }
}

}  // namespace

std::string FormatValue(double v) {
    // std::to_chars would spell these nan and inf, so both are answered before it is reached.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Integral values up to 2^53 are exact as integers; others take the
    // shortest text that reads back to the same double.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    append_escaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

// Ends with the blank before the value, so callers append only the number. A non-empty le goes
// last and unescaped, being already formatted.
void Exposition::series(std::string_view name, std::string_view suffix, const Labels& labels,
                        std::string_view le) {
    text_ += name;
    text_ += suffix;
    if (labels.empty() && le.empty()) {
        text_ += ' ';
        return;
    }
    text_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_ += k;
        text_ += "=\"";
        append_escaped(text_, v, true);
        text_ += '"';
    }
    if (!le.empty()) {
        if (!first) text_ += ',';
        text_ += "le=\"";
        text_ += le;
        text_ += '"';
    }
    text_ += "} ";
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
    series(name, {}, labels);
    text_ += FormatValue(value);
    text_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
    series(name, {}, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

void Exposition::Histogram(std::string_view name, std::string_view help, const Labels& labels,
                           std::span<const double> bounds, std::span<const std::uint64_t> counts, double sum,
                           std::uint64_t count, bool with_header) {
    if (with_header) Family(name, help, "histogram");
    // Turns per-bucket counts into running totals: bounds {0.1, 0.5}, counts {3, 2, 1} and count 6
    // give 3, 5 and, for +Inf, 6. The caller must keep count equal to the sum of counts, or the
    // last bucket disagrees with the others.
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (i < counts.size()) running += counts[i];
        series(name, "_bucket", labels, FormatValue(bounds[i]));
        text_ += std::to_string(running);
        text_ += '\n';
    }
    series(name, "_bucket", labels, "+Inf");
    text_ += std::to_string(count);
    text_ += '\n';
    series(name, "_sum", labels);
    text_ += FormatValue(sum);
    text_ += '\n';
    series(name, "_count", labels);
    text_ += std::to_string(count);
    text_ += '\n';
}

}  // namespace admin
