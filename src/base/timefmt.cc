/*
 * Turns SysTime values into text and RFC 3339 text back into SysTime, and writes durations in Go's
 * style. The formatters for a point in time start with splitTime, which yields calendar fields and
 * a nanosecond remainder, then differ in zone, layout and fraction. The parser checks shape, field
 * ranges and offset in turn, then builds a nanosecond count with overflow checks.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"
#include "base/text_cut.h"

namespace base {

namespace {

struct Split {
  std::tm tm{};
  long long nanos = 0;
};

Split splitTime(SysTime t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder; one second
  // is then borrowed. For -1 ns, secs 0 and rem -1 become -1 and 999999999.
  if (rem < 0) rem += 1000000000, secs -= 1;
  std::time_t tt = static_cast<std::time_t>(secs);
  Split s;
  if (local) {
    localtime_r(&tt, &s.tm);
  } else {
    gmtime_r(&tt, &s.tm);
  }
  s.nanos = rem;
  return s;
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t) {
  auto s = splitTime(t, false);
  std::string out = dateTime(s.tm);
  if (s.nanos) {
    // Nine digits with leading zeros keep the place value: 120000000 ends as "12", while 1 stays
    // "000000001".
    std::string frac = fmt::format("{:09d}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339(SysTime t) { return dateTime(splitTime(t, false).tm) + "Z"; }

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12, since it indexes the table; the parser checks it before the day.
int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return days[month - 1];
}

// The decimal value of s[at, at+len), or -1 unless every byte is a digit.
int digitsAt(std::string_view s, size_t at, size_t len) {
  int v = 0;
  for (size_t k = at; k < at + len; k++) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", QuoteShort(s))); };
  auto range = [&](std::string_view what) {
    return Fail(Errorf("parsing time {}: {} out of range", QuoteShort(s), what));
  };
  // 2006-01-02T15:04:05, then an optional fraction, then Z or ±hh:mm.
  if (s.size() < 20) return bad();
  // At least 20 bytes are present here, 19 for date and time and one for the zone, so the fixed
  // positions up to s[19] can be read.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return bad();
  int Y = digitsAt(s, 0, 4), M = digitsAt(s, 5, 2), D = digitsAt(s, 8, 2);
  int h = digitsAt(s, 11, 2), m = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2);
  if (Y < 0 || M < 0 || D < 0 || h < 0 || m < 0 || sec < 0) return bad();
  if (M < 1 || M > 12) return range("month");
  if (D < 1 || D > daysIn(M, Y)) return range("day");
  if (h > 23) return range("hour");
  if (m > 59) return range("minute");
  if (sec > 59) return range("second");
  size_t i = 19;
  long long nanos = 0;
  if (s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5 with one digit, and eight
    // multiplications make 500000000.
    for (int k = digits; k < 9; k++) nanos *= 10;
  }
  long offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    // UTC
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digitsAt(zone, 1, 2), om = digitsAt(zone, 4, 2);
    if (oh < 0 || om < 0) return bad();
    if (oh > 23 || om > 59) return range("time zone offset");
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is taken off afterwards: 14:43:01-05:30 has
  // offset -19800 and becomes 20:13:01.
  long long secs = static_cast<long long>(timegm(&tm)) - offset;
  // SysTime counts nanoseconds in 64 bits: about the years 1678 to 2262.
  long long ns;
  if (__builtin_mul_overflow(secs, 1000000000LL, &ns) || __builtin_add_overflow(ns, nanos, &ns)) return range("year");
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

std::string FormatLocalMillis(SysTime t) {
  auto s = splitTime(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                     s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1000000);
}

std::string FormatLocal(SysTime t, const char* layout) {
  auto s = splitTime(t, true);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in buf, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, layout, &s.tm);
  return std::string(buf, n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The lowest value has no positive counterpart in long long, so 1 is added before negating and
  // again after the cast to unsigned.
  unsigned long long u = neg ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  std::string out;
  // unit must be a power of ten, as its zeros give the width to pad to. For v 1000001 and unit
  // 1000000 the remainder 1 becomes "000001", hence ".000001".
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string f = fmt::format("{}", v % unit);
    std::string digits = std::to_string(unit).substr(1);
    f = std::string(digits.size() - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}{}µs", u / 1000, frac(u, 1000));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, frac(u, 1000000));
    }
  } else {
    unsigned long long secs = u / 1000000000ULL;
    std::string s = fmt::format("{}{}s", secs % 60, frac(u, 1000000000ULL));
    unsigned long long mins = secs / 60;
    if (mins > 0) {
      // Built from the right: 3723.5 s gives "3.5s", then 62 minutes put "2m" in front, then comes
      // "1h". Zero minutes stay once there are hours, as in "1h0m0s".
      s = fmt::format("{}m", mins % 60) + s;
      unsigned long long hours = mins / 60;
      if (hours > 0) s = fmt::format("{}h", hours) + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace base
