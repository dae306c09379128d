// The canonical ISO 8601 parser of the expiry fast paths (see instant.hpp).
#include "token_manager/instant.hpp"

namespace tvx::instant {

namespace {

// Reads exactly count characters with no bounds check, so the caller must know they exist; on
// failure *out is left as it was.
template <int count>
inline bool digits(const char* s, int* out) noexcept {
    int v = 0;
    for (int i = 0; i < count; ++i) {
        // A character below '0' wraps to a huge unsigned value, so the single test against 9
        // rejects both sides of the range.
        const unsigned c = static_cast<unsigned char>(s[i]) - '0';
        if (c > 9) return false;
        v = v * 10 + static_cast<int>(c);
    }
    *out = v;
    return true;
}

bool leap(int y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) noexcept {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

bool parse_canonical(const char* s, long n, int64_t* utc_us) noexcept {
    // The fixed part takes 19 characters, so every index up to s[18] below is in bounds.
    if (n < 19) return false;
    int year, month, day, hour, minute, second;
    if (!digits<4>(s, &year) || s[4] != '-' || !digits<2>(s + 5, &month) || s[7] != '-' ||
        !digits<2>(s + 8, &day) || (s[10] != 'T' && s[10] != ' ') || !digits<2>(s + 11, &hour) ||
        s[13] != ':' || !digits<2>(s + 14, &minute) || s[16] != ':' || !digits<2>(s + 17, &second)) {
        return false;
    }
    // The month range is tested before days_in_month uses it.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    long pos = 19;
    int micro = 0;
    if (pos < n && s[pos] == '.') {
        // Six digits are tried first; three count only before the end or a sign, so ".1234" is
        // refused.
        if (pos + 7 <= n && digits<6>(s + pos + 1, &micro)) {
            pos += 7;
        } else if (pos + 4 <= n && digits<3>(s + pos + 1, &micro) &&
                   (pos + 4 == n || s[pos + 4] == '+' || s[pos + 4] == '-')) {
            micro *= 1000;
            pos += 4;
        } else {
            return false;
        }
    }
    int64_t offset_s = 0;
    if (pos < n) {
        // Exactly six characters must remain, which also rejects trailing text.
        if (n - pos != 6 || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':') return false;
        int oh, om;
        if (!digits<2>(s + pos + 1, &oh) || !digits<2>(s + pos + 4, &om) || oh > 23 || om > 59) return false;
        // The sign covers the minutes too: -05:30 gives -19800.
        offset_s = (s[pos] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + om * 60);
    }
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time minus offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
    *utc_us = seconds * 1000000 + micro;
    return true;
}

}  // namespace tvx::instant
