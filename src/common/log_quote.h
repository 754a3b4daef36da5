// Quoting of outside input (file lines, command output, request bodies, server data) for log
// lines. No input may make a log line long or put raw control bytes into the log: at most the
// first kLogQuoteBytes bytes are quoted, control bytes, quotes, backslashes and bytes that are not
// valid UTF-8 are escaped, and a cut text says how long it was. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::common {

// The most bytes of one outside text that a log line quotes.
inline constexpr size_t kLogQuoteBytes = 200;

// `text` in double quotes with its first `max` bytes escaped: \" \\ \n \r \t, other bytes below
// 0x20, 0x7f and bytes outside a valid UTF-8 sequence as \xHH. A longer text gets
// "... (N bytes)" after the closing quote. A UTF-8 sequence that would cross `max` is cut
// before it.
std::string QuoteForLog(std::string_view text, size_t max = kLogQuoteBytes);

}  // namespace agent::common
