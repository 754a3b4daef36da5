// The name cache: short service names ("transferns", "heartbeatns", "transfergray") mapped to the
// instances registered under their ZooKeeper paths, filled by watched fetches and a periodic
// refresh, and read by the connection pools and the transfer client.
//
// Thread-safety: every function may be called from any task. The cache's reader-writer lock is
// taken exclusively by SetNameBatch and shared by the lookups; it is never held across a
// ZooKeeper operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/name_node.pb.h"
#include "src/common/tasks.h"
#include "src/core/config.h"
#include "src/core/log_repeat.h"

namespace agent::transport {

inline constexpr char kTransferNs[] = "transferns";
inline constexpr char kHeartbeatNs[] = "heartbeatns";
inline constexpr char kTransferGray[] = "transfergray";

// Seconds between two rounds of the refresh task.
inline constexpr int64_t kNameRefreshSeconds = 300;

// The process-wide name cache.
struct NameContainer {
  mutable std::shared_mutex mu;
  // Full node path (service path + "/" + child) -> its record. Entries are never removed.
  std::map<std::string, orbis3::NameNodeContent> MapNNC;  // guarded by mu
  // Short name -> full paths of its usable instances, in listing order. Absent: never fetched
  // successfully; empty: fetched, no usable instance.
  std::map<std::string, std::vector<std::string>> MapNameValues;  // guarded by mu
};

// The one process-wide cache (empty at start).
NameContainer& nameContainer();
// Empties the cache (tests).
void ResetNameContainerForTest();
// The cache's contents as one line of text, for the debug line after each update round.
std::string NameContainerInfo();

// Short name -> service path.
using NameTable = std::map<std::string, std::string>;
// "transferns" and "heartbeatns" always; "transfergray" only when transfer.gray is not empty.
NameTable BuildNameTable(const core::GlobalConfig& cfg);

// Replaces the short name's list. With either input empty the list becomes empty; otherwise the
// inputs (of equal length) are stored pairwise in order.
void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullPaths,
                  const std::vector<orbis3::NameNodeContent>& contents);

// One instance of the service, picked uniformly at random (common::RandInt). Errors:
// "shortname to zk node empty" (never fetched), "shortname length to zk node empty" (no
// instance), "no full name", "no name node".
absl::StatusOr<std::pair<std::string, uint32_t>> GetName(std::string_view shortName);
// GetName with the error logged; nullopt when there is no instance.
std::optional<std::pair<std::string, uint32_t>> GetInstance(std::string_view shortName);
// Copies of all instances in list order; the first two errors of GetName.
absl::StatusOr<std::vector<orbis3::NameNodeContent>> GetNameBatch(std::string_view shortName);

// Parses one instance node's data. Errors: bytes that are not the record's wire form, a record
// without its required fields, a port outside 1-65535, an address that is not a literal IPv4 or
// IPv6 address.
absl::StatusOr<orbis3::NameNodeContent> parseNameNode(const std::string& data);

// Lists `path` with a watch over the session for `connText`, reads and parses every child,
// stores the usable ones under `shortName`, and arms the watch so that when it fires a pass on the
// name service's timer fetches again (arming the next watch). On a failed listing the cache keeps
// its old list. Without a timer (SetNameServiceTimer / InitNameService) no watch is followed.
absl::Status FetchZkName(const std::string& connText, const std::string& shortName,
                         const std::string& path);
// The failure each short name's refresh is in. A lasting one (a service path no server has
// registered under, a ZooKeeper out of reach) is logged when it sets in or changes, not at every
// retry; a successful fetch clears it. Rounds of one refresh task never overlap and own the map.
using NameFailures = std::map<std::string, core::SteadyCondition>;

// As FetchZkName without a watch and without the follow-up task. With `failing`, a failure that
// is the one `failing` already holds is not logged again and comes back marked as logged
// (core::IsConditionLogged); a success clears `failing`.
absl::Status FetchZkListName(const std::string& connText, const std::string& shortName,
                             const std::string& path, core::SteadyCondition* failing = nullptr);
// FetchZkName / FetchZkListName for every entry of `table`; errors are logged, not returned (with
// `failures`, a short name's lasting failure once, as FetchZkListName says). Both return true when
// every short name was fetched.
bool updateNames(const std::string& connText, const NameTable& table);
bool updateListNames(const std::string& connText, const NameTable& table,
                     NameFailures* failures = nullptr);

// The timer whose worker pool runs the watch follow-ups (null: watches are not followed).
void SetNameServiceTimer(common::Timer* timer);
// Start-up step: builds the table of short names from the current configuration, fetches every
// short name once with watches (the call returns after these fetches), then adds the refresh task
// to `timer`, which every 300 seconds runs refreshNames with the `zk` setting read anew. After a
// failed round (or a failed start-up fetch) the next round comes sooner, NameRetryPause after it,
// so that a ZooKeeper that was down at start is found within a minute of its return rather than at
// the next refresh. Calling it again while the service runs does nothing.
void InitNameService(common::Timer& timer);
// One round of the refresh task: updateListNames(Config()->zk, table, failures).
bool refreshNames(const NameTable& table, NameFailures* failures = nullptr);
// The pause before the next round after `failures` (>= 1) failed rounds in a row: 5 s, doubling
// up to 60 s.
inline constexpr std::chrono::seconds kNameRetryFirst{5};
inline constexpr std::chrono::seconds kNameRetryLongest{60};
std::chrono::seconds NameRetryPause(int failures);
// Cancels the refresh task, waits for follow-up fetches in progress, and makes watches still armed
// do nothing when they fire (tests). The cache is kept.
void StopNameServiceForTest();
// Watches armed and not yet followed up, plus follow-up fetches queued or running (tests).
size_t ActiveWatchTasksForTest();

}  // namespace agent::transport
