// Instants as microseconds since the Unix epoch (UTC): the exact arithmetic behind the fast
// paths of the expiry checks, identical to what the host's datetime classes compute.
#pragma once

#include <cstdint>
#include <ctime>

namespace tvx::instant {

// datetime.now(timezone.utc) in microseconds: the system clock, floored to the microsecond.
inline int64_t now_us() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    return us;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Parses the canonical ISO 8601 form that datetime.isoformat() writes and that
// datetime.fromisoformat() reads identically on every supported host:
//   YYYY-MM-DD('T'|' ')HH:MM:SS[.fff|.ffffff][(+|-)HH:MM]
// with every field in range. A text without offset is read as UTC. Anything else returns
// false, and the caller leaves the text to the host's parser.
bool parse_canonical(const char* s, long n, int64_t* utc_us) noexcept;

// The longest canonical text: "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM".
constexpr long canonical_max_length = 32;

// (double)us / 1e6 equals timedelta.total_seconds() exactly while |us| <= 2**53.
inline bool total_seconds(int64_t us, double* out) noexcept {
    constexpr int64_t limit = int64_t{1} << 53;
    if (us > limit || us < -limit) return false;
    *out = static_cast<double>(us) / 1e6;
    return true;
}

}  // namespace tvx::instant
