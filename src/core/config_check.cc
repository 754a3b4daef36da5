#include "src/core/config_check.h"

#include <cstdio>
#include <variant>

#include "src/common/log_quote.h"

namespace agent::core {

std::string LogPrefixProblem(std::string_view prefix) {
  if (prefix == kRequiredLogPrefix) return "";
  // The prefix comes from the file and ends up in log lines: quoted and cut.
  return "log.logprefix is " + common::QuoteForLog(prefix) + "; the agent starts only with \"" +
         std::string(kRequiredLogPrefix) + "\"";
}

absl::Status CheckConfigFile(const std::string& path) {
  if (absl::Status s = TryLoadConfig(path, false); !s.ok()) return s;
  const ConfigField* field = FindConfigField("log.logprefix");
  if (field == nullptr) return absl::InternalError("no setting log.logprefix");
  // The effective prefix: an empty one is replaced by the log's default, which is not "agent".
  std::string prefix = std::get<std::string>(field->Effective(*Config()));
  if (std::string problem = LogPrefixProblem(prefix); !problem.empty()) {
    return absl::FailedPreconditionError("[ERROR][config][LoadConfig] config file: " + path + ": " +
                                         problem);
  }
  return absl::OkStatus();
}

int TestConfigCommand(const std::string& path) {
  absl::Status s = CheckConfigFile(path);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", std::string(s.message()).c_str());
    return 1;
  }
  std::printf("configuration ok\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace agent::core
