// local-backend: a stand-in for the transfer and heartbeat services on one machine. It serves
// orbis3.Transfer and orbis3.HeartBeater on a loopback address, writes every request it receives
// as one JSON line, registers itself in ZooKeeper under given service paths (ephemeral nodes
// holding NameNodeContent), and can be told to refuse or stall calls, at start or by signal.
// It can answer the heartbeat calls from a JSON file (re-read when it changes) and serve plugin
// scripts for download over HTTP.
// Operators use it to try an agent configuration; the run command and the end-to-end tests use it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/name_node.pb.h"
#include "src/common/json.h"
#include "src/transport/wire_json.h"
#include "tools/backend/backend.h"
#include "tools/local_backend/hbs_file.h"
#include "tools/local_backend/plugin_server.h"

namespace {

using agent::backend::Backend;
using agent::backend::Method;

// The defaults quoted here are set in Options and the rules are enforced in parseArgs, so a change
// to one needs the other.
constexpr char kUsage[] = R"(usage: local-backend [options]

Serves orbis3.Transfer and orbis3.HeartBeater on a loopback address and writes every request it
receives as one JSON line:
  {"time":<unix ms>,"method":"/orbis3.Transfer/Update","refused":false,"stalled":false,
   "request":{...the request's fields, zero values and the token left out...}}
"refused" is true for a call answered with an error because refusing was on, and "stalled" for
one held back because stalling was on; both are false for the methods they do not apply to.

Options:
  --listen HOST:PORT  loopback address to serve on (default 127.0.0.1:0, a free port)
  --out FILE          append the JSON lines to FILE (default: standard output)
  --port-file FILE    write the port to FILE once serving
  --zk HOSTS          ZooKeeper servers (host:port[,host:port...]) to register in
  --register PATH     service path to register under, e.g. /orbis3/transfer (repeatable); the
                      node PATH/HOST:PORT is ephemeral and holds the NameNodeContent record
  --refuse            start refusing calls (status UNAVAILABLE)
  --stall-ms N        stall each call N ms before answering while stalling is on (default 5000)
  --stall             start stalling calls
  --all-methods       refuse/stall the heartbeat methods too (default: transfer methods only)
  --hbs-file FILE     answer KernelLogConf and MonitorItems from FILE (below); it is read again
                      at a heartbeat call when its modification time or size changed, and a
                      version that does not parse keeps the previous answers
  --plugin-dir DIR    serve the files directly inside DIR over HTTP GET on 127.0.0.1, for the
                      agent's plugin downloads (the items' DownloadDomainName is the printed
                      prefix http://127.0.0.1:PORT/)
  --plugin-port N     port of the plugin download server (default 0, a free port)
  --plugin-url-file FILE  write the download prefix to FILE once serving
  --summary           also print one short line per request and per download to standard error
  --help              this text

The heartbeat file is one JSON object with the list fields of the two answers, each element in
the protobuf JSON form of its message in proto/orbis3.proto (every key may be left out):
  {"MonitorItems": [{"Id": 1, "Frequency": 60, "ScriptName": "users.sh",
                     "ScriptMD5": "<md5sum of users.sh>", "MetricName": "sys.host.users",
                     "ReportType": 0, "ScriptTimeout": 10,
                     "DownloadDomainName": "http://127.0.0.1:PORT/"}],
   "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}],
   "MonitorPorts": [22],
   "KlogConfs": [{"Id": 1, "Name": "Out of memory", "ShortName": "oom"}]}

Signals: SIGUSR1 toggles refusing, SIGUSR2 toggles stalling, SIGINT/SIGTERM stop the program
(its ZooKeeper nodes vanish with its session).

Example:
  local-backend --zk 127.0.0.1:2181 --register /orbis3/transfer --register /orbis3/heartbeat \
      --out requests.jsonl --summary &
  kill -USR1 $!    # refuse calls; again to accept them
)";

// The settings from the command line. Those that depend on each other, such as paths and zk, are
// checked together at the end of parseArgs.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string out;
  std::string portFile;
  std::string zk;
  std::vector<std::string> paths;
  bool refuse = false;
  bool stall = false;
  int64_t stallMs = 5000;
  bool allMethods = false;
  bool summary = false;
  std::string hbsFile;
  std::string pluginDir;
  int pluginPort = 0;
  std::string pluginUrlFile;
};

void note(const std::string& text) {
  // Heartbeat handlers can get here through HbsFile while the main loop prints too. One fprintf
  // call per message keeps lines from mixing.
  std::fprintf(stderr, "[local-backend] %s\n", text.c_str());
  std::fflush(stderr);
}

[[noreturn]] void usageError(const std::string& text) {
  std::fprintf(stderr, "local-backend: %s\n\n%s", text.c_str(), kUsage);
  // Status 2 marks a wrong command line; failures while starting up return 1 from main.
  std::exit(2);
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not take it for an option. For "--out FILE" it
    // returns FILE, and the next round starts after it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--listen") {
      std::string v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) usageError("--listen wants HOST:PORT");
      o.host = v.substr(0, colon);
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
        o.host = o.host.substr(1, o.host.size() - 2);
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str() + colon + 1, &end, 10);
      // Text left after the digits is an error. An empty port reads as 0, which picks a free port.
      if (*end != '\0' || p < 0 || p > 65535) usageError("bad port in --listen");
      o.port = static_cast<int>(p);
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--port-file") {
      o.portFile = value();
    } else if (a == "--zk") {
      o.zk = value();
    } else if (a == "--register") {
      std::string p = value();
      // A trailing slash is refused because Register splits the path at its slashes and appends
      // "/" and the node name itself.
      if (p.empty() || p.front() != '/' || (p.size() > 1 && p.back() == '/')) {
        usageError("--register wants an absolute ZooKeeper path such as /orbis3/transfer");
      }
      o.paths.push_back(p);
    } else if (a == "--refuse") {
      o.refuse = true;
    } else if (a == "--stall") {
      o.stall = true;
    } else if (a == "--stall-ms") {
      char* end = nullptr;
      std::string v = value();
      o.stallMs = std::strtoll(v.c_str(), &end, 10);
      // A delay of 0 is accepted and means that stalled calls are answered without waiting.
      if (*end != '\0' || o.stallMs < 0) usageError("bad --stall-ms");
    } else if (a == "--all-methods") {
      o.allMethods = true;
    } else if (a == "--summary") {
      o.summary = true;
    } else if (a == "--hbs-file") {
      o.hbsFile = value();
    } else if (a == "--plugin-dir") {
      o.pluginDir = value();
    } else if (a == "--plugin-port") {
      char* end = nullptr;
      std::string v = value();
      long p = std::strtol(v.c_str(), &end, 10);
      // The empty value needs its own test, since strtol would read it as 0 with nothing left
      // over.
      if (v.empty() || *end != '\0' || p < 0 || p > 65535) usageError("bad --plugin-port");
      o.pluginPort = static_cast<int>(p);
    } else if (a == "--plugin-url-file") {
      o.pluginUrlFile = value();
    } else {
      usageError("unknown option " + a);
    }
  }
  // These checks wait until all options are read, so the order on the command line does not
  // matter.
  if (!isLoopback(o.host)) usageError("only loopback addresses are served (got " + o.host + ")");
  if (!o.paths.empty() && o.zk.empty()) usageError("--register needs --zk");
  if (o.pluginDir.empty() && (o.pluginPort != 0 || !o.pluginUrlFile.empty())) {
    usageError("--plugin-port and --plugin-url-file need --plugin-dir");
  }
  return o;
}

// --- ZooKeeper registration ---

class Registrar {
 public:
  // Only stores its arguments; the session is opened by the first Register. One session carries
  // all the nodes, and as they are ephemeral they last as long as it does.
  Registrar(std::string hosts, std::vector<std::string> paths, std::string ip, int port)
      : hosts_(std::move(hosts)), paths_(std::move(paths)), ip_(std::move(ip)), port_(port) {}
  ~Registrar() {
    // Closing ends the session on the server, which removes the nodes right away instead of after
    // the session times out.
    if (zh_ != nullptr) zookeeper_close(zh_);
  }

  // Connects (when needed) and creates every node; false with a message on failure.
  bool Register(std::string* err) {
    // A handle that is already open is used again, so an expired one has to be dropped with Reset
    // first.
    if (zh_ == nullptr && !connect(err)) return false;
    orbis3::NameNodeContent content;
    content.set_ip(ip_);
    content.set_port(static_cast<uint32_t>(port_));
    const std::string data = content.SerializeAsString();
    for (const std::string& path : paths_) {
      // Creates the path level by level, since ZooKeeper does not make missing parents. For
      // "/orbis3/transfer" it stops at position 7 for "/orbis3" and at 16 for the full path.
      // Starting at 1 skips the leading slash.
      for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        // Flags of 0 make these nodes persistent; ephemeral nodes cannot have children. A length
        // of -1 with a null pointer stores no data.
        int rc = zoo_create(zh_, path.substr(0, pos).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0,
                            nullptr, 0);
        // An existing parent is the normal case after the first run or with a shared prefix.
        if (rc != ZOK && rc != ZNODEEXISTS) return fail(err, "create " + path.substr(0, pos), rc);
      }
      const std::string node = path + "/" + ip_ + ":" + std::to_string(port_);
      int rc = ZOK;
      // The second attempt follows the deletion of a leftover node. If the name is taken again by
      // then, the code ZNODEEXISTS remains and is reported as a failure.
      for (int attempt = 0; attempt < 2; ++attempt) {
        rc = zoo_create(zh_, node.c_str(), data.data(), static_cast<int>(data.size()),
                        &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
        // A node of an earlier run whose session has not expired yet: replace it.
        if (rc == ZNODEEXISTS) {
          // Version -1 deletes the node whatever its version is.
          zoo_delete(zh_, node.c_str(), -1);
          continue;
        }
        break;
      }
      if (rc != ZOK) return fail(err, "create " + node, rc);
      note("registered " + node);
    }
    return true;
  }

  // True when the session has expired (the nodes are gone and must be made again).
  bool Expired() const { return zh_ != nullptr && zoo_state(zh_) == ZOO_EXPIRED_SESSION_STATE; }
  // An expired handle cannot be revived, so it is closed and connect opens a new one. Clearing
  // connected_ makes that connect wait for its own event instead of trusting the old one.
  void Reset() {
    if (zh_ != nullptr) zookeeper_close(zh_);
    zh_ = nullptr;
    connected_ = false;
  }

 private:
  // Runs on a thread of the ZooKeeper client. It may fire before zookeeper_init has returned, so
  // it works through ctx and does not touch zh_.
  static void watcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Registrar*>(ctx);
    if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
      std::lock_guard lock(self->mu_);
      // Losing the connection does not clear the flag: it says that the session has been connected
      // once since the last Reset.
      self->connected_ = true;
      self->cv_.notify_all();
    }
  }

  bool connect(std::string* err) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // Asks for a session timeout of 10 seconds. The call returns before the connection is made,
    // which is why the code below waits.
    zh_ = zookeeper_init(hosts_.c_str(), &Registrar::watcher, 10000, nullptr, this, 0);
    if (zh_ == nullptr) {
      *err = "cannot start a ZooKeeper session for " + hosts_ + ": " + std::strerror(errno);
      return false;
    }
    std::unique_lock lock(mu_);
    // The predicate covers an event that came before the wait began.
    if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return connected_; })) {
      // Reset closes the handle, which waits for the client's threads. The watcher on one of them
      // may need mu_, so holding it here could deadlock.
      lock.unlock();
      Reset();
      *err = "cannot reach ZooKeeper at " + hosts_;
      return false;
    }
    return true;
  }

  bool fail(std::string* err, const std::string& what, int rc) {
    *err = what + ": " + zerror(rc);
    return false;
  }

  std::string hosts_;
  std::vector<std::string> paths_;
  std::string ip_;
  int port_;
  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;  // guarded by mu_
};

// --- request lines ---

// The methods refusing and stalling apply to: the transfer ones, or all with --all-methods.
std::vector<Method> steeredMethods(bool all) {
  // One list serves both applySteering and Printer, so the marks in the output match the methods
  // that are steered.
  std::vector<Method> ms{Method::kUpdate, Method::kStringUpdate};
  if (all) {
    ms.insert(ms.end(), {Method::kKernelLogConf, Method::kHeartbeatAlive, Method::kMonitorItems,
                         Method::kReportVersion});
  }
  return ms;
}

class Printer {
 public:
  // `steered`: the methods refusing and stalling apply to.
  Printer(Backend& b, int fd, bool summary, std::vector<Method> steered)
      : b_(b), fd_(fd), summary_(summary), steered_(std::move(steered)) {}

  // Writes every request recorded since the last call, those of the steered methods marked with
  // the given modes (the others were answered normally whatever the modes).
  void Flush(bool refusing, bool stalling) {
    for (int i = 0; i < agent::backend::kMethodCount; ++i) {
      auto m = static_cast<Method>(i);
      // The count is read before the records are copied. A request that comes in between is
      // written now; its higher count triggers another look later, which finds nothing new.
      int64_t calls = b_.Calls(m);
      // Spares copying all the records on each tick when a method had no new calls.
      if (calls == seenCalls_[i]) continue;
      seenCalls_[i] = calls;
      const bool steered = std::find(steered_.begin(), steered_.end(), m) != steered_.end();
      // The modes are applied to the whole batch, so the caller has to flush before it changes
      // them.
      const bool refused = refusing && steered;
      const bool stalled = stalling && steered;
      switch (m) {
        case Method::kUpdate:
          write(m, b_.Updates(), refused, stalled);
          break;
        case Method::kStringUpdate:
          write(m, b_.StringUpdates(), refused, stalled);
          break;
        case Method::kKernelLogConf:
          write(m, b_.KernelLogConfs(), refused, stalled);
          break;
        case Method::kHeartbeatAlive:
          write(m, b_.HeartbeatAlives(), refused, stalled);
          break;
        case Method::kMonitorItems:
          write(m, b_.MonitorItemsRequests(), refused, stalled);
          break;
        case Method::kReportVersion:
          write(m, b_.ReportVersions(), refused, stalled);
          break;
      }
    }
  }

 private:
  template <typename Req>
  void write(Method m, const std::vector<Req>& reqs, bool refused, bool stalled) {
    int i = static_cast<int>(m);
    // The record holds everything since the start, so writing resumes where it last stopped: with
    // 3 printed and 5 recorded, it writes entries 3 and 4. This relies on the records only
    // growing; ClearRecords must not be called while a Printer is in use.
    for (size_t k = printed_[i]; k < reqs.size(); ++k) {
      // Leaves the token out of the output.
      auto body = agent::transport::MessageToJson(reqs[k], {"Token"});
      // The time is that of writing, which can lag behind the arrival by about one tick of the
      // main loop.
      std::string line = "{\"time\":" + std::to_string(nowMs()) + ",\"method\":";
      agent::common::AppendJsonString(&line, agent::backend::MethodPath(m));
      line += ",\"refused\":";
      line += refused ? "true" : "false";
      line += ",\"stalled\":";
      line += stalled ? "true" : "false";
      line += ",\"request\":";
      // A request that cannot be converted is written as null, which keeps the line valid JSON.
      line += body.ok() ? *body : "null";
      line += "}\n";
      writeAll(line);
      if (summary_) note(summaryOf(m, reqs[k], refused));
    }
    printed_[i] = reqs.size();
  }

  template <typename Req>
  std::string summaryOf(Method m, const Req& req, bool refused) {
    std::string s = std::string(agent::backend::MethodPath(m));
    // Chosen at compile time, so request types without these fields still compile; their summary
    // is just the method path.
    if constexpr (std::is_same_v<Req, orbis3::TransferRequest>) {
      s += " " + std::to_string(req.metricvalues_size()) + " values from " + req.ip();
      int shown = 0;
      for (const auto& v : req.metricvalues()) {
        // Three values are shown. A fourth one only adds the dots and ends the loop.
        if (shown++ == 3) {
          s += " ...";
          break;
        }
        // The shortest text that reads back as the same value, never in exponent form.
        char val[400];
        // The buffer holds any double in fixed form: the largest has 309 digits before the point,
        // and the smallest need fewer than 350 characters.
        auto r = std::to_chars(val, val + sizeof val, v.value(), std::chars_format::fixed);
        s += " " + v.metric() + (v.tags().empty() ? "" : "{" + v.tags() + "}") + "=" +
             std::string(val, r.ptr);
      }
    }
    if (refused) s += " (refused)";
    return s;
  }

  void writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // A write may take part of the text, so the loop goes on from the offset reached. A signal
      // interruption is retried; any other error ends the attempt, and the rest of the line is
      // dropped.
      ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Backend& b_;
  int fd_;
  bool summary_;
  std::vector<Method> steered_;
  // Indexed by Method, like printed_. This one holds call counts and tells whether to look at all;
  // printed_ holds positions in the request records.
  int64_t seenCalls_[agent::backend::kMethodCount] = {};
  size_t printed_[agent::backend::kMethodCount] = {};
};

// Writes `text` to `path` through a temporary file, so a reader never sees half of it.
bool writeFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file lies in the same directory because a rename is atomic only within one file
  // system.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  // The fclose stands before the && so that the file is closed even when fputs failed. Buffered
  // text may be written only here, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void applySteering(Backend& b, const Options& o, bool refuse, bool stall) {
  for (Method m : steeredMethods(o.allMethods)) {
    // Starting from a cleared state is what switches a mode off. With both modes on, a call first
    // waits out the stall and then gets UNAVAILABLE. Both last until the next Clear, as no count
    // is given.
    b.Clear(m);
    if (stall) b.StallFor(m, std::chrono::milliseconds(o.stallMs));
    if (refuse)
      b.FailWith(m, grpc::Status(grpc::StatusCode::UNAVAILABLE, "refused by local-backend"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);

  // Signals are taken synchronously by the main loop; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  // sigtimedwait needs its signals blocked, and new threads inherit this mask, so none of them
  // takes a signal meant for the loop.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a pipe whose reader has gone then returns an error to writeAll instead of ending
  // the program.
  signal(SIGPIPE, SIG_IGN);

  int outFd = STDOUT_FILENO;
  if (!opts.out.empty()) {
    outFd = ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd < 0) {
      std::fprintf(stderr, "local-backend: open %s: %s\n", opts.out.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Recording keeps its default of true; the Printer gets its request lines from those records.
  Backend::Options bo;
  bo.host = opts.host;
  bo.port = opts.port;
  auto started = Backend::Start(bo);
  if (!started.ok()) {
    std::fprintf(stderr, "local-backend: %s\n", std::string(started.status().message()).c_str());
    return 1;
  }
  std::unique_ptr<Backend> backend = std::move(*started);
  const int port = backend->port();

  bool refuse = opts.refuse;
  bool stall = opts.stall;
  // Done before the port is announced, so a client that learns it from the port file meets the
  // chosen modes from its first call.
  applySteering(*backend, opts, refuse, stall);
  Printer printer(*backend, outFd, opts.summary, steeredMethods(opts.allMethods));

  // The file's answers are in place before the port is made known.
  std::unique_ptr<agent::local_backend::HbsFile> hbs;
  if (!opts.hbsFile.empty()) {
    hbs = std::make_unique<agent::local_backend::HbsFile>(opts.hbsFile, backend.get(), note);
    // A bad file is fatal here, unlike later in Refresh, because there are no previous answers to
    // keep.
    if (auto st = hbs->Load(); !st.ok()) {
      std::fprintf(stderr, "local-backend: %s\n", std::string(st.message()).c_str());
      return 1;
    }
  }

  std::unique_ptr<agent::local_backend::PluginServer> plugins;
  if (!opts.pluginDir.empty()) {
    agent::local_backend::PluginServer::OnRequest onRequest;
    if (opts.summary) {
      onRequest = [](const std::string& name, int status, size_t bytes, const std::string& from) {
        note("download " + name + " " + std::to_string(status) + " " + std::to_string(bytes) +
             " bytes to " + from);
      };
    }
    auto served =
        agent::local_backend::PluginServer::Start(opts.pluginDir, opts.pluginPort, onRequest);
    if (!served.ok()) {
      std::fprintf(stderr, "local-backend: %s\n", std::string(served.status().message()).c_str());
      return 1;
    }
    plugins = std::move(*served);
  }

  note("serving orbis3.Transfer and orbis3.HeartBeater on " + backend->addr());
  if (plugins) note("serving plugin files of " + opts.pluginDir + " on " + plugins->UrlPrefix());
  // Written once the servers are running and the answers loaded, so a script can wait for the file
  // and connect straight away.
  if (!opts.portFile.empty() && !writeFileAtomically(opts.portFile, std::to_string(port) + "\n")) {
    std::fprintf(stderr, "local-backend: cannot write %s\n", opts.portFile.c_str());
    return 1;
  }
  if (plugins && !opts.pluginUrlFile.empty() &&
      !writeFileAtomically(opts.pluginUrlFile, plugins->UrlPrefix() + "\n")) {
    std::fprintf(stderr, "local-backend: cannot write %s\n", opts.pluginUrlFile.c_str());
    return 1;
  }

  std::unique_ptr<Registrar> registrar;
  if (!opts.paths.empty()) {
    // The node's name and content carry an IP address, so the name localhost is replaced.
    std::string ip = opts.host == "localhost" ? "127.0.0.1" : opts.host;
    registrar = std::make_unique<Registrar>(opts.zk, opts.paths, ip, port);
    std::string err;
    // Failing to register stops the program at start, whereas a failure after an expired session
    // is just noted.
    if (!registrar->Register(&err)) {
      std::fprintf(stderr, "local-backend: %s\n", err.c_str());
      return 1;
    }
  }
  // From here on the file is looked at on each heartbeat call (hbs outlives the calls: the back
  // end is shut down before it goes).
  if (hbs) backend->OnHeartbeatAnswer([h = hbs.get()] { h->Refresh(); });
  if (refuse) note("refusing calls");
  if (stall) note("stalling calls by " + std::to_string(opts.stallMs) + " ms");

  auto lastZkCheck = std::chrono::steady_clock::now();
  for (;;) {
    struct timespec tick {
      0, 100 * 1000 * 1000
    };
    // Doubles as the loop's timer: after 100 ms without a signal it returns -1, which matches none
    // of the tests below and leads to the regular flush.
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) break;
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      // Requests recorded so far were answered under the old modes.
      printer.Flush(refuse, stall);
      // A signal flips its own mode and passes the other one on unchanged, so the two can be
      // combined freely.
      bool nextRefuse = sig == SIGUSR1 ? !refuse : refuse;
      bool nextStall = sig == SIGUSR2 ? !stall : stall;
      applySteering(*backend, opts, nextRefuse, nextStall);
      // Later requests are written under the new modes. Only a call caught between the flush and
      // the change (microseconds) can be marked with the other mode.
      refuse = nextRefuse;
      stall = nextStall;
      note(std::string(refuse ? "refusing" : "accepting") + " calls" +
           (stall ? ", stalling by " + std::to_string(opts.stallMs) + " ms" : ""));
      continue;
    }
    printer.Flush(refuse, stall);
    // The session state is looked at about once a second, not on each tick.
    if (registrar && std::chrono::steady_clock::now() - lastZkCheck > std::chrono::seconds(1)) {
      lastZkCheck = std::chrono::steady_clock::now();
      if (registrar->Expired()) {
        note("ZooKeeper session expired; registering again");
        // Needed before Register, which would otherwise go on using the expired handle.
        registrar->Reset();
        std::string err;
        if (!registrar->Register(&err)) note(err);
      }
    }
  }
  // Writes what came in since the last tick, under the modes still in force.
  printer.Flush(refuse, stall);
  // The nodes go first, so clients that look up the address stop finding it before the servers
  // stop.
  registrar.reset();
  if (plugins) plugins->Stop();
  // Has to finish before main returns: locals are destroyed in reverse order, so hbs goes before
  // backend, and a heartbeat handler still running would call the hook on a destroyed object.
  backend->Shutdown();
  note("stopped");
  return 0;
}
