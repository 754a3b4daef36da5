// The handlers of the agent's routing table and the pieces the listeners share. Internal to the
// HTTP folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "src/http/server.h"
#include "src/sys/fs_root.h"

namespace agent::http {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// Answers `json` (already encoded) with status 200.
void ReplyJson(httplib::Response& res, std::string json);
// Answers `text` as plain text with `status`.
void ReplyText(httplib::Response& res, std::string text, int status = 200);

// The /api and /debug routes of the agent's table, without the profiling pages.
std::vector<Route> ApiRoutes();
// The profiling pages under /debug/pprof/ (all loopback-only).
std::vector<Route> PprofRoutes();

// The build's commit identifier: forty hex digits, zeros outside a git checkout.
std::string_view CommitNo();

// Bodies of the routes, for the handlers and their tests.
std::string ApiIndexJson();
std::string VersionJson();
// The running configuration as the agent runs with it (core::EncodeConfigInForce).
std::string ConfigJson();
// The cached readings of `type` ("proc"; see cache.cc), or the JSON string "No this Map".
std::string CacheJson(std::string_view type);
// The name (before the key suffix) of the statistics entry that counts the agent's threads.
inline constexpr char kTaskCountKey[] = "orbis3.collect.threads";

// The statistics document built from the agent's counters at this moment.
std::string StatsJson();
// Builds the statistics document under the statistics lock and returns its text; the readings
// of the agent's own process come from <procRoot>/proc.
std::string setStatsuntime(const sys::FsRoot& procRoot);

}  // namespace agent::http
