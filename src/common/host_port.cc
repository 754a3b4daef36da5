/*
 * Splits a configured server entry by its brackets and colons: a bracketed host is cut out first,
 * a single colon separates host from port, and otherwise the whole entry is the host with the
 * default port.
 */
#include "src/common/host_port.h"

#include <algorithm>

#include "absl/status/status.h"
#include "src/common/log_quote.h"

namespace agent::common {

namespace {

std::string_view trimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

absl::StatusOr<HostPort> ParseHostPort(std::string_view raw, int default_port) {
  const std::string entry(trimBlanks(raw));
  const auto badAddress = [&] {
    return absl::InvalidArgumentError("invalid server address " + QuoteForLog(entry));
  };
  const auto badPort = [&] {
    return absl::InvalidArgumentError("invalid port in " + QuoteForLog(entry));
  };
  std::string host = entry;
  std::string port;
  bool hasPort = false;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return badAddress();
    // For "[::1]:2181", close is 4, so the host is "::1" and rest is ":2181".
    host = entry.substr(1, close - 1);
    const std::string rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return badAddress();
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    hasPort = true;
  }
  // More than one colon without brackets: a bare IPv6 address without a port.
  if (host.empty()) return badAddress();
  // Tests hasPort, not an empty port, so "host:" is an error and does not take the default.
  if (!hasPort) return HostPort{std::move(host), default_port};
  if (port.empty()) return badPort();
  int n = 0;
  for (char c : port) {
    // Checking n before the multiplication keeps it at 655359 or less, so a long run of digits
    // cannot overflow int.
    if (c < '0' || c > '9' || n > 65535) return badPort();
    n = n * 10 + (c - '0');
  }
  // Catches 0 and values such as 70000, which pass the limit only with their last digit.
  if (n < 1 || n > 65535) return badPort();
  return HostPort{std::move(host), n};
}

}  // namespace agent::common
