#include "src/core/config_check.h"

#include <cstdio>
#include <variant>

#include <re2/re2.h>

#include "src/common/log_quote.h"
#include "src/core/log.h"

namespace agent::core {

std::string LogPrefixProblem(std::string_view prefix) {
  if (prefix == kRequiredLogPrefix) return "";
  // The prefix comes from the file and ends up in log lines: quoted and cut.
  return "log.logprefix is " + common::QuoteForLog(prefix) + "; the agent starts only with \"" +
         std::string(kRequiredLogPrefix) + "\"";
}

std::vector<ConfigProblem> CheckConfigFile(const std::string& path) {
  std::vector<ConfigProblem> problems;
  std::vector<std::string> unknown;
  if (absl::Status s = TryLoadConfig(path, false, &unknown); !s.ok()) {
    problems.push_back({false, std::string(s.message())});
    return problems;
  }
  const auto cfg = Config();
  const std::string head = "config file: " + path + ": ";
  const auto error = [&](const std::string& text) {
    problems.push_back({false, "[ERROR][config][LoadConfig] " + head + text});
  };

  // The effective prefix: an empty one is replaced by the log's default, which is not "agent".
  const std::string prefix = SettingInForce<std::string>("log.logprefix", *cfg);
  if (std::string problem = LogPrefixProblem(prefix); !problem.empty()) error(problem);

  // An empty level means the default; any other name than the log's own means INFO.
  const std::string level = SettingInForce<std::string>("log.loglevel", *cfg);
  if (!IsLevelName(level)) {
    error("log.loglevel is " + common::QuoteForLog(level) +
          "; the log knows DEBUG, INFO, WARN and ERROR (upper or lower case) and runs at INFO "
          "with any other name");
  }

  // The lists are compiled as the disk collectors compile them; a pattern that does not compile
  // never matches there.
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const ConfigField& field : ConfigFields()) {
    if (!field.patterns()) continue;
    const auto patterns = std::get<std::vector<std::string>>(field.Get(*cfg));
    for (size_t i = 0; i < patterns.size(); ++i) {
      RE2 re(patterns[i], opts);
      if (re.ok()) continue;
      error(field.name() + "[" + std::to_string(i) + "] is " + common::QuoteForLog(patterns[i]) +
            ", not a valid regular expression: " + common::QuoteForLog(re.error()));
    }
  }

  for (const std::string& key : unknown) {
    problems.push_back({true, "[WARN][config][LoadConfig] " + head + "unknown key " +
                                  common::QuoteForLog(key) + " is ignored"});
  }
  return problems;
}

int TestConfigCommand(const std::string& path) {
  const std::vector<ConfigProblem> problems = CheckConfigFile(path);
  if (!problems.empty()) {
    for (const ConfigProblem& p : problems) std::fprintf(stderr, "%s\n", p.text.c_str());
    return 1;
  }
  std::printf("configuration ok\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace agent::core
