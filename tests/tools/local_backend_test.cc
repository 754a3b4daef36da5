// The local back end program as operators run it: heartbeat answers read from a JSON file (and
// re-read when it changes) over real gRPC calls, and plugin files served over real HTTP on
// loopback, with everything outside the served directory refused.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/orbis3.grpc.pb.h"
#include "tests/http/server_util.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The first item writes its numbers as JSON numbers and the second as strings, so one file covers
// both forms. The second also leaves out the optional timeout and download address.
constexpr char kFullFile[] = R"({
  "MonitorItems": [
    {"Id": 7, "Frequency": 30, "ScriptName": "users.sh,lib.sh", "ScriptMD5": "aa11,bb22",
     "MetricName": "sys.host.users", "ReportType": 0, "ScriptTimeout": 10,
     "DownloadDomainName": "http://127.0.0.1:8000/"},
    {"Id": "8", "Frequency": "60", "ScriptName": "s.sh", "ScriptMD5": "cc33",
     "MetricName": "sys.host.s", "ReportType": 1}
  ],
  "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1},
                       {"ProcessName": "cron -f", "ProcessType": 2}],
  "MonitorPorts": [22, 8080],
  "KlogConfs": [{"Id": 3, "Name": "Out of memory", "Content": "c", "ShortName": "oom"}]
})";

// One run of the program with a heartbeat file and a served directory in a temporary tree.
class LocalBackendTest : public ::testing::Test {
 protected:
  // Only prepares the paths. The program is not started here, so that a test can first fill the
  // served directory and choose the heartbeat text and extra flags it needs.
  void SetUp() override {
    hbs_ = tmp_.Path("hbs.json");
    served_ = tmp_.Path("served");
    ::mkdir(served_.c_str(), 0755);
  }

  void start(const std::string& hbsText, const std::vector<std::string>& more = {}) {
    // The heartbeat file has to exist before the launch, because a missing one makes the program
    // exit with an error.
    testing::WriteFile(hbs_, hbsText);
    std::vector<std::string> args{LOCAL_BACKEND_BINARY,
                                  "--hbs-file",
                                  hbs_,
                                  "--plugin-dir",
                                  served_,
                                  "--port-file",
                                  tmp_.Path("port"),
                                  "--plugin-url-file",
                                  tmp_.Path("url"),
                                  "--summary",
                                  "--out",
                                  tmp_.Path("requests.jsonl")};
    // Extra flags such as --refuse go after the common ones.
    args.insert(args.end(), more.begin(), more.end());
    proc_ = std::make_unique<testing::Subprocess>(args);
    // The program picks its own ports, so the test waits until the URL file has content. The port
    // file is read straight afterwards without a wait of its own, which relies on it being written
    // before the URL file.
    ASSERT_TRUE(
        testing::Eventually([&] { return !testing::ReadFile(tmp_.Path("url")).empty(); }, 20s))
        << proc_->Stderr();
    std::string port = testing::ReadFile(tmp_.Path("port"));
    auto channel = grpc::CreateChannel("127.0.0.1:" + port.substr(0, port.find('\n')),
                                       grpc::InsecureChannelCredentials());
    stub_ = orbis3::HeartBeater::NewStub(channel);
    transfer_ = orbis3::Transfer::NewStub(channel);
  }

  // One Update call with one value; its status.
  grpc::Status update() {
    grpc::ClientContext ctx;
    // Without a deadline a call that is never answered would hang the test; with it the call ends
    // in an error status after 10 s.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    orbis3::TransferRequest req;
    req.add_metricvalues()->set_metric("m");
    orbis3::TransferResponse resp;
    // The status is handed back unchecked because a refusal is an expected outcome in some tests.
    return transfer_->Update(&ctx, req, &resp);
  }

  // The request lines written so far, as "<method> refused=<bool>".
  std::vector<std::string> requestLines() {
    std::vector<std::string> out;
    std::string text = testing::ReadFile(tmp_.Path("requests.jsonl"));
    // Takes complete lines only. A last line still being written has no line feed yet and is left
    // for the next poll, so callers can poll while the program appends.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      // 10 is the length of "method":" with its quotes and colon, so m points at the first
      // character of the name. Every line must hold that key.
      const size_t m = line.find("\"method\":\"") + 10;
      // A line with "method":"/orbis3.Transfer/Update" and "refused":true becomes
      // "/orbis3.Transfer/Update refused=true". A line without a true flag reads as refused=false.
      out.push_back(line.substr(m, line.find('"', m) - m) + " refused=" +
                    (line.find("\"refused\":true") != std::string::npos ? "true" : "false"));
    }
    return out;
  }

  orbis3::MonitorItemsResponse items() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    orbis3::MonitorItemsRequest req;
    req.set_ip("127.0.0.1");
    orbis3::MonitorItemsResponse resp;
    grpc::Status st = stub_->MonitorItems(&ctx, req, &resp);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value. After a failure the caller gets an empty response.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // Asks for the kernel-log rules, which have their own call and do not come with the monitor
  // items. Both are answered from the same file.
  orbis3::KernelLogConfResponse rules() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    orbis3::KernelLogConfResponse resp;
    grpc::Status st = stub_->KernelLogConf(&ctx, orbis3::KernelLogConfRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // The raw answer to a GET of `target` (sent as written, not normalised by a client library).
  std::string get(const std::string& target) {
    std::string url = testing::ReadFile(tmp_.Path("url"));
    // Skips the fixed prefix and lets stoi stop at the first character that is no digit, so a
    // slash or line end after the port does no harm.
    int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    // Connection: close makes the server end the connection after its answer, so the end of the
    // stream marks the end of the response.
    return http::RawExchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  // The number of lines of the program's standard error that contain `text`.
  int stderrLines(const std::string& text) {
    int n = 0;
    std::string err = proc_->Stderr();
    // Counts matches, moving one character past each. This equals the number of lines as long as
    // the text occurs once per line, so callers pass phrases that do not repeat within a line.
    for (size_t pos = err.find(text); pos != std::string::npos; pos = err.find(text, pos + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // stubs and the process that works in it.
  testing::TempDir tmp_{"local-backend"};
  std::string hbs_;
  std::string served_;
  std::unique_ptr<testing::Subprocess> proc_;
  std::unique_ptr<orbis3::HeartBeater::Stub> stub_;
  std::unique_ptr<orbis3::Transfer::Stub> transfer_;
};

TEST_F(LocalBackendTest, HeartbeatCallsAnswerWithTheFilesItemsWatchListsAndRules) {
  start(kFullFile);
  // No wait is needed: start returns once the program has published its address, and the file was
  // read at launch.
  orbis3::MonitorItemsResponse r = items();
  ASSERT_EQ(r.monitoritems_size(), 2);
  const orbis3::MonitorItem& a = r.monitoritems(0);
  EXPECT_EQ(a.id(), 7);
  EXPECT_EQ(a.frequency(), 30);
  EXPECT_EQ(a.scriptname(), "users.sh,lib.sh");
  EXPECT_EQ(a.scriptmd5(), "aa11,bb22");
  EXPECT_EQ(a.metricname(), "sys.host.users");
  EXPECT_EQ(a.reporttype(), 0);
  EXPECT_EQ(a.scripttimeout(), 10);
  EXPECT_EQ(a.downloaddomainname(), "http://127.0.0.1:8000/");
  // 64-bit integers may also be written as strings (the protobuf JSON form).
  EXPECT_EQ(r.monitoritems(1).id(), 8);
  // Given as "60" in the file, like the id above.
  EXPECT_EQ(r.monitoritems(1).frequency(), 60);
  EXPECT_EQ(r.monitoritems(1).reporttype(), 1);
  ASSERT_EQ(r.monitorprocesses_size(), 2);
  EXPECT_EQ(r.monitorprocesses(1).processname(), "cron -f");
  EXPECT_EQ(r.monitorprocesses(1).processtype(), 2);
  // The matcher also fixes the order, which must be that of the file.
  EXPECT_THAT(r.monitorports(), ::testing::ElementsAre(22, 8080));

  orbis3::KernelLogConfResponse k = rules();
  ASSERT_EQ(k.klogconfs_size(), 1);
  EXPECT_EQ(k.klogconfs(0).id(), 3);
  EXPECT_EQ(k.klogconfs(0).name(), "Out of memory");
  EXPECT_EQ(k.klogconfs(0).content(), "c");
  EXPECT_EQ(k.klogconfs(0).shortname(), "oom");
}

TEST_F(LocalBackendTest, ChangedFileIsTakenAtTheNextCallAndABrokenOneKeepsThePreviousAnswers) {
  start(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "1"}]})");
  EXPECT_EQ(items().monitoritems_size(), 1);

  // Each version differs in size, so a change within one clock tick is seen as well.
  testing::WriteFile(hbs_, R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "1"},
                                                {"ScriptName": "b.sh", "ScriptMD5": "2"}],
                               "MonitorPorts": [53]})");
  // No signal or pause comes between the write and this call; the call itself has to notice the
  // new file.
  orbis3::MonitorItemsResponse two = items();
  ASSERT_EQ(two.monitoritems_size(), 2);
  EXPECT_EQ(two.monitoritems(1).scriptname(), "b.sh");
  EXPECT_THAT(two.monitorports(), ::testing::ElementsAre(53));

  struct Broken {
    const char* text;
    const char* why;  // what the one line about it says
  };
  // One row per kind of mistake: bad JSON syntax, reported by position; a misspelt key inside an
  // item, reported by index (item 0 is valid, so it must say 1); an unknown key at the top level;
  // a port above 65535; and an id that is no number.
  const Broken broken[] = {
      {"{\n  \"MonitorItems\": [\n    {\"ScriptName\" \"c.sh\"}\n  ]\n}", "line 3, column"},
      {R"({"MonitorItems": [{"ScriptMD5": "1"}, {"Frequncy": 5}]})", "MonitorItems[1]"},
      {R"({"MonitorItems": [], "MonitorPort": [1]})", "unknown key \"MonitorPort\""},
      {R"({"MonitorPorts": [70000]})", "MonitorPorts[0]"},
      {R"({"KlogConfs": [{"Id": "x"}]})", "KlogConfs[0]"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.text);
    testing::WriteFile(hbs_, b.text);
    // The two items come from the last good version, however many broken ones came in between. A
    // row such as the third, with an empty item list, would give 0 if any part of it were applied.
    EXPECT_EQ(items().monitoritems_size(), 2);
    // A second call on the same broken file. It must not report the mistake again, and it finds no
    // rules because the last good version had none.
    EXPECT_EQ(rules().klogconfs_size(), 0);
    // The line is written before the answer; the test reads the pipe on a thread of its own.
    EXPECT_TRUE(testing::Eventually([&] { return stderrLines(b.why) == 1; })) << proc_->Stderr();
  }

  // A good version replaces everything: it lists no items, so the two kept until now must go and
  // not be merged with the new rule.
  testing::WriteFile(hbs_, R"({"KlogConfs": [{"Name": "EXT4-fs error", "ShortName": "ext4"}]})");
  EXPECT_EQ(items().monitoritems_size(), 0);
  EXPECT_EQ(rules().klogconfs(0).shortname(), "ext4");
  // Each broken version was reported once, not at every call: every earlier line is in once the
  // line of this good version is.
  ASSERT_TRUE(testing::Eventually([&] { return stderrLines("1 kernel-log rules") == 1; }));
  // Ten calls met a broken file, two for each of the five versions, yet only five lines may
  // appear. The total is checked here because the wait inside the loop ends at the first match and
  // could miss a repeat that came later.
  EXPECT_EQ(stderrLines("keeping the previous answers"), 5) << proc_->Stderr();
}

// While refusing, only the calls that were refused are marked so: the heartbeat calls it still
// answers are not, nor calls after refusing was switched off.
TEST_F(LocalBackendTest, OnlyRefusedCallsAreMarkedRefused) {
  start(R"({"MonitorItems": [{"ScriptName": "a.sh", "ScriptMD5": "1"}]})", {"--refuse"});
  // Refusing applies to the transfer call, not to the heartbeat, so the items still arrive.
  EXPECT_EQ(items().monitoritems_size(), 1);
  EXPECT_EQ(update().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The request file is written by another process, so its lines may appear a moment after the
  // client has its answer.
  ASSERT_TRUE(testing::Eventually([&] { return requestLines().size() == 2; })) << proc_->Stderr();
  EXPECT_THAT(requestLines(),
              ::testing::UnorderedElementsAre("/orbis3.HeartBeater/MonitorItems refused=false",
                                              "/orbis3.Transfer/Update refused=true"));
  EXPECT_TRUE(testing::Eventually([&] { return stderrLines("(refused)") == 1; }))
      << proc_->Stderr();

  // The signal is handled at some later moment, so the test waits for the program to confirm the
  // switch. An Update sent earlier could still be refused.
  proc_->Signal(SIGUSR1);
  ASSERT_TRUE(testing::Eventually([&] { return stderrLines("accepting calls") == 1; }))
      << proc_->Stderr();
  EXPECT_TRUE(update().ok());
  ASSERT_TRUE(testing::Eventually([&] { return requestLines().size() == 3; }));
  // Lines are appended, so the third belongs to the call made after the switch.
  EXPECT_EQ(requestLines()[2], "/orbis3.Transfer/Update refused=false");
  // Still the one from before the switch; the accepted call must not add another.
  EXPECT_EQ(stderrLines("(refused)"), 1) << proc_->Stderr();
}

TEST(LocalBackendStartTest, AMissingOrBrokenFileAtStartIsAnErrorExit) {
  testing::TempDir tmp("local-backend");
  struct Case {
    std::string file;  // written when not empty
    std::string says;
  };
  // The first row leaves the file missing. In the second the closing brace stands where a value or
  // "]" is due: it is the 19th character, counted from 1.
  const Case cases[] = {
      {"", "No such file or directory"},
      {"{\"MonitorItems\": [}", "line 1, column 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::string path = tmp.Path("hbs.json");
    ::unlink(path.c_str());
    if (!c.file.empty()) testing::WriteFile(path, c.file);
    // The time limit keeps the test from hanging if the program starts serving instead of exiting.
    testing::RunResult r = testing::Run({LOCAL_BACKEND_BINARY, "--hbs-file", path}, 20s);
    EXPECT_EQ(r.status, 1);
    // The message must name the file as well as the reason, so an operator knows which one to
    // mend.
    EXPECT_THAT(r.err, HasSubstr(path));
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

TEST_F(LocalBackendTest, ServesTheFilesDirectlyInsideTheDirectoryAndNothingElse) {
  std::string script("#!/bin/sh\necho '[]'\n\0\xff", 20);
  testing::WriteFile(served_ + "/users.sh", script);
  testing::WriteFile(served_ + "/sub/inner.sh", "inner");
  testing::WriteFile(tmp_.Path("secret"), "secret");
  // The link target is relative to the served directory and leads to the real file written above.
  // A 404 for it therefore means that the link was refused, not that it was broken.
  ASSERT_EQ(::symlink("../secret", (served_ + "/link").c_str()), 0);
  // An empty object is a valid heartbeat file, so a test of downloads needs no items.
  start("{}");
  EXPECT_EQ(testing::ReadFile(tmp_.Path("url")).back(), '\n');
  EXPECT_THAT(testing::ReadFile(tmp_.Path("url")), ::testing::StartsWith("http://127.0.0.1:"));

  std::string ok = get("/users.sh");
  EXPECT_THAT(ok, ::testing::StartsWith("HTTP/1.1 200 "));
  // Stops the test if the answer is shorter than the script; otherwise the subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(ok.size(), script.size());
  // The body follows the headers, so the last script.size() bytes of the raw answer must be the
  // file, byte for byte.
  EXPECT_EQ(ok.substr(ok.size() - script.size()), script);

  // A missing file, a subdirectory and a file in it, escapes through "..", the same with the slash
  // or dots percent-encoded, a symbolic link, and the directory itself. The encoded forms matter
  // because a check made before decoding would let them through.
  for (const char* target : {"/missing.sh", "/sub", "/sub/inner.sh", "/sub%2finner.sh",
                             "/../secret", "/..%2fsecret", "/%2e%2e/secret", "/link", "/", "/."}) {
    SCOPED_TRACE(target);
    std::string answer = get(target);
    // Refused targets get the same 404 as a missing file, so the status does not reveal what
    // exists outside.
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 404 "));
    // Several targets contain this word themselves, so the answer may not echo the request path
    // either.
    EXPECT_THAT(answer, Not(HasSubstr("secret")));
    EXPECT_THAT(answer, Not(HasSubstr("inner")));
  }
  // One summary line per download.
  EXPECT_TRUE(testing::Eventually([&] {
    return stderrLines("download users.sh 200 20 bytes") == 1;
  })) << proc_->Stderr();
  // One successful download and the ten refused targets make 11 lines, so refusals are recorded
  // too.
  EXPECT_TRUE(testing::Eventually([&] { return stderrLines("download ") == 11; }))
      << proc_->Stderr();
}

}  // namespace
}  // namespace agent
