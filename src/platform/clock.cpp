// Clock, DOS time stamps and the random generator, the same on every system.
#include "platform.h"

#include <cstdio>
#include <ctime>

namespace platform {

// ---------------------------------------------------------------- clock

time_t now() { return std::time(nullptr); }

#ifdef _WIN32
namespace {
// The thread-safe conversions of this system under their POSIX names.
void localtime_r(const time_t* t, struct tm* out) { localtime_s(out, t); }
// gmtime_s takes the result first and the time second, the reverse of gmtime_r.
void gmtime_r(const time_t* t, struct tm* out) { gmtime_s(out, t); }
}  // namespace
#endif

struct tm local_time(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

struct tm utc_time(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    return tm;
}

std::string time_text(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm = local_time(t);
    char buffer[64];
    // The names come from the tables above and not from the locale, and %2d pads a one-digit day
    // with a space, so the text keeps its columns.
    std::snprintf(buffer, sizeof buffer, "%s %s %2d %02d:%02d:%02d %d", days[tm.tm_wday % 7],
                  months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buffer;
}

// ---------------------------------------------------------------- random

namespace {
// Shared by seed_random and random15; without a seed, each run gives the same sequence, beginning
// with 41.
uint32_t random_state = 1;
}

void seed_random(unsigned seed) { random_state = seed; }

int random15() {
    // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on. The
    // result is taken from bits 16 to 30, as the low bits repeat after short periods, and lies in
    // 0 to 32767.
    random_state = random_state * 214013u + 2531011u;
    return int((random_state >> 16) & 0x7fff);
}

// ---------------------------------------------------------------- stamps

uint32_t to_dos_stamp(time_t t) {
    struct tm tm = local_time(t);
    if (tm.tm_year < 80) return (1u << 5 | 1u) << 16;   // before 1980: 1 Jan 1980
    uint32_t date = uint32_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    // Seconds are stored halved to fit five bits, so an odd second is lost: 13:45:31 is packed as
    // 13, 45, 15 and reads back as 13:45:30.
    uint32_t time = uint32_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    // With the date in the high half, stamps compare as plain numbers in order of local time.
    return date << 16 | time;
}

time_t from_dos_stamp(uint32_t stamp) {
    uint16_t date = uint16_t(stamp >> 16), time = uint16_t(stamp);
    struct tm tm {};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    // Lets mktime work out whether summer time applied; a 0 would put summer stamps an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // namespace platform
