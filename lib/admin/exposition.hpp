// admin/exposition.hpp: the Prometheus text exposition format, version 0.0.4.
//
//   admin::Exposition out;
//   out.Family("app_requests_total", "Requests answered.", "counter");
//   out.Sample("app_requests_total", {{"route", "/"}, {"code", "200"}}, 42);
//   out.Histogram("app_seconds", "Time taken.", {{"route", "/"}}, bounds, counts, 1.25, 43);
//   std::string body = out.Text();      // Content-Type: kContentType
//
// gives
//   # HELP app_requests_total Requests answered.
//   # TYPE app_requests_total counter
//   app_requests_total{route="/",code="200"} 42
//   # HELP app_seconds Time taken.
//   # TYPE app_seconds histogram
//   app_seconds_bucket{route="/",le="0.005"} 40      (cumulative)
//   ...
//   app_seconds_bucket{route="/",le="+Inf"} 43
//   app_seconds_sum{route="/"} 1.25
//   app_seconds_count{route="/"} 43
//
// Label values are escaped as the format asks (backslash, double quote and
// line feed as \\, \" and \n); HELP texts escape backslash and line feed.
// Integral values are written as integers, others in the shortest form that
// reads back to the same double; infinities as +Inf / -Inf, NaN as NaN.
// Histogram(...) writes its own HELP and TYPE lines unless `with_header` is
// false (later series of the same family).
//
// Errors: none; every name, label and value has its text form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace admin {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
public:
    void Family(std::string_view name, std::string_view help, std::string_view type);
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, const Labels& labels, std::uint64_t value);

    // `counts[i]` is the number of observations in bucket i alone (at most
    // bounds[i], above bounds[i-1]); `counts` may hold one more entry than
    // `bounds`, for the observations above the last bound. The +Inf bucket
    // is `count`.
    void Histogram(std::string_view name, std::string_view help, const Labels& labels,
                   std::span<const double> bounds, std::span<const std::uint64_t> counts, double sum,
                   std::uint64_t count, bool with_header = true);

    const std::string& Text() const { return text_; }

private:
    void series(std::string_view name, std::string_view suffix, const Labels& labels,
                std::string_view le = {});
    std::string text_;
};

// A value as the format writes it (see above).
std::string FormatValue(double v);

}  // namespace admin
