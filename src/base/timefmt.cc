#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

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
    std::string frac = fmt::format("{:09d}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339(SysTime t) { return dateTime(splitTime(t, false).tm) + "Z"; }

Result<SysTime> ParseRFC3339(std::string_view in) {
  std::string s(in);
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", Quote(s))); };
  int Y, M, D, h, m, sec;
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &used) != 6 || used != 19)
    return bad();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), digits++;
      i++;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = std::stoi(s.substr(i + 1, 2)), om = std::stoi(s.substr(i + 4, 2));
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
  long long secs = static_cast<long long>(timegm(&tm)) - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string FormatLocalMillis(SysTime t) {
  auto s = splitTime(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                     s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1000000);
}

std::string FormatLocal(SysTime t, const char* layout) {
  auto s = splitTime(t, true);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &s.tm);
  return std::string(buf, n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  unsigned long long u = neg ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  std::string out;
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
      s = fmt::format("{}m", mins % 60) + s;
      unsigned long long hours = mins / 60;
      if (hours > 0) s = fmt::format("{}h", hours) + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace base
