// Spill files and their refill: batches that could not be delivered are appended, one JSON line
// per value, to files named after the Unix second of their creation; one refill task per spill
// directory replays the files that are no longer appended to (newest first, 1000 values per
// call, paced) and deletes each once fully delivered, or unreplayed once past retention.
// Text samples (string plugins' values) have a spill directory of their own, replayed with
// StringUpdate; its files are named and kept like the others.
//
// How far each file was delivered is kept beside it (spill_progress.h), so a replay cut short goes
// on where it stopped, in this process or the next.
//
// Thread-safety: stores are serialised by one process-wide lock, so lines of two batches never
// interleave; the writing flag of FileStateMap keeps a refill away from a file being appended.
// A refill pass runs on one timer task per directory (never twice at once). All disk access goes
// through spillFs().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "proto/metric_value.h"
#include "src/buffer/pause.h"
#include "src/buffer/send_retry.h"
#include "src/common/expiring_map.h"
#include "src/common/file.h"
#include "src/common/tasks.h"

namespace agent::buffer {

// The refill kind of the gray transfer service; the main service's kind is empty.
inline constexpr std::string_view kGrayKind = "gray";
// The refill kind of the text samples' spill directory: its lines are text samples (the JSON
// object of "Metric", "Endpoint", "Tags", "Value" as a JSON string and "Timestamp", each left out
// when empty or zero), replayed to the main service with StringUpdate.
inline constexpr std::string_view kStringKind = "string";

// The spill directory of text samples: resend.datadir `datadir` (without trailing "/") followed
// by "string", a sibling such as "./data/resendstring" beside "./data/resend", so that no
// directory ever holds files of two kinds.
std::string StringSpillDir(const std::string& datadir);
// Values per refill call.
inline constexpr size_t kRefillBatch = 1000;
// Bound of the refill pacing pauses: the integer part of 5 / 0.15.
inline constexpr int64_t kPacingBound = 33;
// The longest spill line (without its "\n"): 4 MiB, the most a batch sent to the transfer service
// may hold. A value whose line would be longer is written as an empty line (as a value that
// cannot be encoded); a longer line found in a file is skipped as it is read, never held whole.
inline constexpr size_t kMaxSpillLine = 4 << 20;

// The writing flag of one spill file name.
enum FileOperate : bool { UnLock = false, Lock = true };
struct FileStateLock {
  absl::Mutex mu;
  bool IsWriting ABSL_GUARDED_BY(mu) = false;
  std::string FileName;
};
// Bare file name -> its flag. Entries live 3600 s after their last store; a sweep every 36000 s
// purges them (registered with the first refill task).
common::ExpiringMap<std::string, std::shared_ptr<FileStateLock>>& FileStateMap();
void ModifyFileState(const std::string& name, FileOperate state);
// True while the file is being appended to.
bool GetFileState(const std::string& name);

bool PathExists(const std::string& path);
// Makes `path` exist as an (empty when new) file.
absl::Status CreateFile(const std::string& path);

// The name (decimal Unix second) of the spill file of `directory` to append to: the newest one
// when it is at most resend.splittime old, otherwise a new file made now (storeTimeStamp is set).
// Creates the directory when absent. Empty when the directory or file cannot be made or listed
// (logged).
std::string getDataFileName(const std::string& directory);

// What a store could not write.
struct StoreOutcome {
  // Values not written (null entries are not values; a failed close loses nothing written).
  size_t unwritten = 0;
  // Their positions in the batch, ascending.
  std::vector<size_t> unwrittenAt;
};
// Whether a store logs its failures: kQuiet when the caller reports them itself (a batch held in
// memory is reported once, with the cause, by its holder). Values written as empty lines because
// they are too long are logged either way.
enum class StoreLog { kReport, kQuiet };

// Appends every value of `batch` as one line to `path`, marking the file as being written. A
// value that cannot be encoded, or whose line would be longer than kMaxSpillLine, is written as an
// empty line; null entries are skipped. A failure is logged once for the batch, with the first
// value not written and their count; the first error is returned (the values of a failed write
// are not written, the later ones are still tried). When `unwritten` is given it receives the
// number of values not written.
absl::Status StoreThroughBuff(const std::string& path, std::span<const MetricValuePtr> batch,
                              size_t* unwritten = nullptr);
absl::Status StoreThroughBuff(const std::string& path, std::span<const MetricValuePtr> batch,
                              StoreOutcome* out, StoreLog log = StoreLog::kReport);
// The same for text samples, one line each.
absl::Status StoreThroughBuff(const std::string& path, std::span<const StringValue> batch,
                              StoreOutcome* out, StoreLog log = StoreLog::kReport);

// Appends `batch` to the current spill file of `directory` (the name of storeTimeStamp while it
// is at most resend.splittime old, otherwise getDataFileName). Stores of the whole process are
// serialised. Returns the StoreThroughBuff result, or an error when no file could be chosen (then
// every value is unwritten).
absl::Status StoreBatch(const std::string& directory, std::span<const MetricValuePtr> batch,
                        size_t* unwritten = nullptr);
absl::Status StoreBatch(const std::string& directory, std::span<const MetricValuePtr> batch,
                        StoreOutcome* out, StoreLog log = StoreLog::kReport);
// The same for text samples (to StringSpillDir).
absl::Status StoreBatch(const std::string& directory, std::span<const StringValue> batch,
                        StoreOutcome* out, StoreLog log = StoreLog::kReport);

// The replayable spill files of `directory` at `now`, ascending: numeric names older than
// resend.splittime, not being written, and not delivered already (a file delivered whole that
// could not be removed). Files older than resend.retentiontime (when it is above 0) are removed
// unreplayed; every such removal is logged, at ERROR with the file's name and its count of values
// when it held any. A retention of 0 or less removes nothing (logged once per directory). Entries
// named like spill files that are not regular files (links, directories, FIFOs) are skipped and
// logged once; a removal that fails is logged once per file. An entry whose name is not a spill
// file's is logged once (until it leaves the directory), except a spill file's progress file
// (spill_progress.h), which belongs to the directory: it is removed with its spill file, and when
// that file is gone (or it is a temporary one left by a crash). The values of a file removed by
// age that were not delivered yet are counted in LostValuesNum.
std::vector<int64_t> getFileNameArr(int64_t now, const std::string& directory);

// Replays one spill file to the service of `kind` (kGrayKind, kStringKind or the main service:
// a file of kStringKind is read as text samples and sent with StringUpdate), starting after the
// lines its progress file says were delivered and recording the progress after each batch the
// service takes, so that a replay cut short (a stop, a kill, a pass that gave way to a newer
// file) is never sent again from the first line; removes the file and its progress
// after full delivery (logged) and returns true; false when it could not be opened, read
// completely or delivered (the file stays for a later pass). The file is opened read-only, so a
// read-only directory is replayed too; a delivered file that cannot be removed is logged once and
// kept away from later passes while it stays unchanged, so its values are not sent again.
// Undecodable and over-long lines are counted and skipped. The pacing and retry pauses run on
// `pauses`.
bool ReadThroughBuff(const std::string& path, std::string_view kind,
                     const Pauses& pauses = Pauses());

// Reads the spill lines of `reader` into batches of kRefillBatch values and hands each full batch
// to `deliver` with last = false, then the rest, possibly empty, with last = true. Lines that do
// not decode, and lines longer than kMaxSpillLine (skipped as they are read), are counted in
// UnmarshalFailedNum and logged with `path`, their line number and their first bytes quoted. The
// values lent to `deliver` are reused afterwards. False when `deliver` returns false or the file
// cannot be read on (logged).
bool ReplayLines(common::LineReader& reader,
                 const std::function<bool(std::span<MetricValuePtr>, bool)>& deliver,
                 const std::string& path = "");

// One refill call: SendWithRetries on the refill route of `kind`; true at the first delivery.
bool sendData(std::span<MetricValuePtr> batch, std::string_view kind,
              const Pauses& pauses = Pauses());
// Retries `batch` after pauses of RandInt(bound) seconds until delivered (true) or until a newer
// replayable file appeared in `directory` or the pauses' token was stopped (false).
bool persistentSend(std::span<MetricValuePtr> batch, std::string_view kind, int64_t bound,
                    const std::string& directory, const Pauses& pauses = Pauses());
// True when `directory` now has a replayable file newer than the newest one at the start of its
// current refill pass.
bool checkLatestFileChange(const std::string& directory);

// One refill pass over `directory`: replays its files newest first, stopping at the first that
// fails or when the pauses' token is stopped. Returns the number of files fully replayed.
int fillPass(const std::string& directory, std::string_view kind, const Pauses& pauses = Pauses());
// Registers the refill task of `directory` on `timer`, run on its worker pool: a pass 1 second
// from now, then a pass again 1 second after each ended; its pauses sleep on the timer's clock and
// end when the timer stops. `kind` names the service the files belong to. The first call of the
// process also registers the 36000-second sweep of FileStateMap on `timer`. Returns the task's id.
common::Timer::TaskId FillPointTimmer(common::Timer& timer, std::string directory,
                                      std::string kind);

}  // namespace agent::buffer
