/*
 * Turns a JSON file into the two heartbeat answers and hands them to a back end. Load does this
 * unconditionally and returns its errors, while Refresh first compares the file's inode, size and
 * modification time with the version last seen and reports trouble through note_. Both end in
 * read, which parses the whole text before it hands anything over, so a broken file leaves the
 * back end's answers as they were. The mutex mu_ is held from the look at the file to the
 * hand-over, so threads refreshing at once take turns.
 */
#include "tools/local_backend/hbs_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "src/common/json.h"

namespace agent::local_backend {

namespace {

// Parses one list element (given as JSON) into `msg`; `where` names it in the error.
absl::Status parseElement(const common::Json& element, const std::string& where,
                          google::protobuf::Message* msg) {
  google::protobuf::util::JsonParseOptions opts;
  // A misspelled field name inside an element becomes an error instead of being dropped silently.
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(element.dump(), msg, opts);
  if (!st.ok()) return absl::InvalidArgumentError(where + ": " + std::string(st.message()));
  return absl::OkStatus();
}

// The list member `key` of `doc` (null when absent), or an error when it is not a list.
absl::StatusOr<const common::Json*> listOf(const common::Json& doc, const char* key) {
  auto it = doc.find(key);
  // A JSON null counts as absent. The pointer returned otherwise leads into doc, which must
  // outlive it.
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return absl::InvalidArgumentError(std::string(key) + ": not a list");
  return &*it;
}

}  // namespace

absl::Status ParseHbsAnswers(std::string_view text, HbsAnswers* out) {
  auto doc = common::ParseJson(text);
  if (!doc.ok()) {
    // "json: [json.exception.parse_error.101] parse error at line 3, column 7: ..." without the
    // library's tag.
    std::string msg(doc.status().message());
    size_t tag = msg.find("] ");
    if (msg.rfind("json: [", 0) == 0 && tag != std::string::npos) msg = msg.substr(tag + 2);
    return absl::InvalidArgumentError(msg);
  }
  if (!doc->is_object()) return absl::InvalidArgumentError("the file is not a JSON object");
  static constexpr const char* kKeys[] = {"MonitorItems", "MonitorProcesses", "MonitorPorts",
                                          "KlogConfs"};
  // listOf looks up fixed names, so without this check a typo such as "MonitorItem" would pass as
  // an empty list.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known = known || it.key() == k;
    if (!known) {
      return absl::InvalidArgumentError(
          "unknown key \"" + it.key() +
          "\" (expected MonitorItems, MonitorProcesses, MonitorPorts, KlogConfs)");
    }
  }

  // Everything is gathered here and moved to *out at the very end, so *out is unchanged on any
  // error.
  HbsAnswers a;
  auto items = listOf(*doc, "MonitorItems");
  if (!items.ok()) return items.status();
  // The null test stands first because an absent list has no size to ask for. The other loops do
  // the same.
  for (size_t i = 0; *items != nullptr && i < (*items)->size(); ++i) {
    auto st = parseElement((**items)[i], "MonitorItems[" + std::to_string(i) + "]",
                           a.items.add_monitoritems());
    if (!st.ok()) return st;
  }
  auto procs = listOf(*doc, "MonitorProcesses");
  if (!procs.ok()) return procs.status();
  for (size_t i = 0; *procs != nullptr && i < (*procs)->size(); ++i) {
    auto st = parseElement((**procs)[i], "MonitorProcesses[" + std::to_string(i) + "]",
                           a.items.add_monitorprocesses());
    if (!st.ok()) return st;
  }
  auto ports = listOf(*doc, "MonitorPorts");
  if (!ports.ok()) return ports.status();
  for (size_t i = 0; *ports != nullptr && i < (*ports)->size(); ++i) {
    // A port alone has no message of its own: parse it as a one-port answer.
    common::Json one = common::Json::object();
    // For the element 22 this builds {"MonitorPorts": [22]}, which the protobuf parser can check
    // against the field's type.
    one["MonitorPorts"] = common::Json::array({(**ports)[i]});
    orbis3::MonitorItemsResponse r;
    auto st = parseElement(one, "MonitorPorts[" + std::to_string(i) + "]", &r);
    if (!st.ok()) return st;
    // The size test makes sure that element 0 exists before it is read. A value such as 70000 may
    // fit the field but is still no port.
    if (r.monitorports_size() != 1 || r.monitorports(0) > 65535) {
      return absl::InvalidArgumentError("MonitorPorts[" + std::to_string(i) +
                                        "]: not a port number");
    }
    a.items.add_monitorports(r.monitorports(0));
  }
  auto rules = listOf(*doc, "KlogConfs");
  if (!rules.ok()) return rules.status();
  for (size_t i = 0; *rules != nullptr && i < (*rules)->size(); ++i) {
    auto st =
        parseElement((**rules)[i], "KlogConfs[" + std::to_string(i) + "]", a.klog.add_klogconfs());
    if (!st.ok()) return st;
  }
  *out = std::move(a);
  return absl::OkStatus();
}

HbsFile::HbsFile(std::string path, backend::Backend* backend,
                 std::function<void(const std::string&)> note)
    : path_(std::move(path)), backend_(backend), note_(std::move(note)) {}

absl::Status HbsFile::Load() {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return absl::NotFoundError("heartbeat file " + path_ + ": " + std::strerror(errno));
  }
  // The version is taken before the contents are read. If the file changes in between, the next
  // Refresh sees a different version and reads it again.
  seen_ = Version{st.st_ino, st.st_size, st.st_mtim};
  return read();
}

void HbsFile::Refresh() {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // The flag limits the message to one per outage, although every heartbeat call may come
    // through here.
    if (!statFailed_) {
      note_("heartbeat file " + path_ + ": " + std::strerror(errno) +
            "; keeping the previous answers");
    }
    statFailed_ = true;
    // The default version has size -1, which no real file has, so a file that comes back is read
    // again even if it is identical.
    seen_ = Version{};
    return;
  }
  statFailed_ = false;
  Version v{st.st_ino, st.st_size, st.st_mtim};
  if (v == seen_) return;
  // Stored before the outcome is known, so a broken version is reported once and not parsed again
  // at the next call.
  seen_ = v;
  auto loaded = read();
  if (!loaded.ok()) note_(std::string(loaded.message()) + "; keeping the previous answers");
}

absl::Status HbsFile::read() {
  // Callers hold mu_. A failed open leaves the text empty and sets the fail bit, which the test
  // below turns into a read error before an empty text could be reported as bad JSON.
  std::ifstream in(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return absl::UnavailableError("heartbeat file " + path_ +
                                  ": cannot read: " + std::strerror(errno));
  }
  HbsAnswers a;
  auto st = ParseHbsAnswers(text, &a);
  if (!st.ok())
    return absl::InvalidArgumentError("heartbeat file " + path_ + ": " + std::string(st.message()));
  // The counts have to be taken before the answers are moved away below.
  note_("heartbeat file " + path_ + ": " + std::to_string(a.items.monitoritems_size()) +
        " plugin items, " + std::to_string(a.items.monitorprocesses_size()) +
        " watched processes, " + std::to_string(a.items.monitorports_size()) + " watched ports, " +
        std::to_string(a.klog.klogconfs_size()) + " kernel-log rules");
  backend_->SetMonitorItems(std::move(a.items));
  backend_->SetKernelLogConf(std::move(a.klog));
  return absl::OkStatus();
}

}  // namespace agent::local_backend
