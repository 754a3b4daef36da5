// Server address entries as written in the configuration ("host", "host:port", "[v6]",
// "[v6]:port"), shared by the ZooKeeper client and the local address discovery. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::common {

struct HostPort {
  std::string host;  // a name or an address, without brackets
  int port = 0;
};

// Splits one entry (blanks and tabs around it ignored). A bracketed host may be followed by
// ":port"; an entry with more than one colon and no brackets is a bare IPv6 address. An entry
// without a port takes `default_port`. An empty host, an unclosed bracket, anything after the
// bracket but ":port", and a port that is not a number from 1 to 65535 are errors:
// `invalid server address "<entry>"`, `invalid port in "<entry>"` (the entry quoted for a log).
absl::StatusOr<HostPort> ParseHostPort(std::string_view entry, int default_port);

}  // namespace agent::common
