/*
 * Turns Unix seconds into UTC text by integer arithmetic alone and reads the system clock.
 * civil_from_seconds splits the count into calendar fields, format_into writes them as digits into
 * a plain buffer, and the public formatters differ in separator, trailing 'Z' and where the text
 * ends up. No state is shared and no locale or time zone data is consulted.
 */
#include "logs/utc_time.hpp"

#include <chrono>

namespace ryn::logs {

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 thus falls on
// day -1 with 86399 seconds of the day left, which is 1969-12-31 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Counts in years that start on 1 March, so a leap day comes last and month lengths follow one
// formula. Second 1704067200 is day 19723: z 739191, era 5, doe 8706, yoe 23, doy 306, mp 10,
// which gives 2024-01-01.
Civil civil_from_seconds(std::int64_t seconds) noexcept {
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t sod = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return Civil{year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                 static_cast<unsigned>(sod / 3600), static_cast<unsigned>((sod % 3600) / 60),
                 static_cast<unsigned>(sod % 60)};
}

// Writes `value` with at least `width` digits; returns the characters written.
std::size_t put_number(char* out, std::int64_t value, int width) noexcept {
    char digits[24];
    std::size_t n = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest 64-bit value defined, where negating it
    // as signed would overflow.
    std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        // Digits come out lowest first and are reversed on output; the zero padding goes in
        // between, and a minus sign is not counted in the width.
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < static_cast<std::size_t>(width)) digits[n++] = '0';
    std::size_t w = 0;
    if (negative) out[w++] = '-';
    while (n > 0) out[w++] = digits[--n];
    return w;
}

std::size_t format_into(char* out, std::int64_t seconds, char date_time_sep, bool zone) noexcept {
    const Civil c = civil_from_seconds(seconds);
    std::size_t w = put_number(out, c.year, 4);
    out[w++] = '-';
    w += put_number(out + w, c.month, 2);
    out[w++] = '-';
    w += put_number(out + w, c.day, 2);
    out[w++] = date_time_sep;
    w += put_number(out + w, c.hour, 2);
    out[w++] = ':';
    w += put_number(out + w, c.minute, 2);
    out[w++] = ':';
    w += put_number(out + w, c.second, 2);
    if (zone) out[w++] = 'Z';
    return w;
}

}  // namespace

// Writes no terminating zero and cuts the text when the buffer is shorter, so the caller must use
// the returned length.
std::size_t format_log_time_into(char* out, std::size_t size, std::int64_t seconds) noexcept {
    char buf[48];
    const std::size_t n = format_into(buf, seconds, ' ', false);
    const std::size_t copy = n < size ? n : size;
    for (std::size_t i = 0; i < copy; ++i) out[i] = buf[i];
    return copy;
}

std::string format_log_time(std::int64_t seconds) {
    char buf[48];
    return std::string(buf, format_into(buf, seconds, ' ', false));
}

std::string format_utc_timestamp(std::int64_t seconds) {
    char buf[48];
    return std::string(buf, format_into(buf, seconds, 'T', true));
}

std::int64_t unix_seconds_now() noexcept {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::int64_t unix_millis_now() noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace ryn::logs
