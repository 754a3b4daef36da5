/*
 * Resolves the agent's command line and its default configuration path by working on text; the
 * working directory is the one thing asked of the system. ParseCmdLine walks the arguments once,
 * writing into the caller's CmdLine as it goes, so options stored before an error or a help
 * request remain there. DefaultConfigPath relies on CleanPath to reduce the program path before
 * the suffix is added.
 */
#include "src/core/cmdline.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace agent::core {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." cancels the last real part. With none left it is kept in a relative path and dropped
      // in a rooted one: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

namespace {

// The directory part of a path, cleaned ("agent" -> ".", "/opt/a/bin/agent" -> "/opt/a/bin").
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return CleanPath("");
  // The slash stays in the piece, so "/agent" yields "/" and not the "." that an empty path would
  // give.
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  // Applied twice: "/opt/a/bin/agent" becomes "/opt/a/bin", then "/opt/a".
  std::string dir = dirOf(dirOf(argv0));
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "etc/cfg.json";
    dir = CleanPath(std::string(cwd) + "/" + dir);
  }
  // Without this case the root would give "//etc/cfg.json".
  if (dir == "/") return "/etc/cfg.json";
  return dir + "/etc/cfg.json";
}

CmdLineResult ParseCmdLine(const std::vector<std::string>& args, CmdLine* out, std::string* err) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t skip = (a.size() > 2 && a[1] == '-') ? 2 : 1;
    if (skip == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(skip);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err = "bad flag syntax: " + a;
      return CmdLineResult::kError;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-d=a=b" yields the value "a=b", and "-c=" counts as an
    // explicit empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return CmdLineResult::kHelp;
    if (name == "v" || name == "t" || name == "u") {
      // A switch does not consume the next argument: in "-v false" the word "false" is a
      // non-option and ends the parsing.
      bool v = true;
      if (hasValue) {
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
            value == "True") {
          v = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                   value == "FALSE" || value == "False") {
          v = false;
        } else {
          *err = "invalid boolean value \"" + value + "\" for -" + name;
          return CmdLineResult::kError;
        }
      }
      (name == "v" ? out->version : name == "t" ? out->test : out->upload) = v;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          *err = "flag needs an argument: -" + name;
          return CmdLineResult::kError;
        }
        // The next argument is taken as it stands, even when it starts with a dash, and `i` moves
        // past it so it is not parsed as an option.
        value = args[++i];
      }
      (name == "c" ? out->config : out->data) = value;
      continue;
    }
    *err = "flag provided but not defined: -" + name;
    return CmdLineResult::kError;
  }
  return CmdLineResult::kOk;
}

std::string UsageText(const std::string& program, const std::string& defaultConfig) {
  return "Usage of " + program + ":\n" +
         "  -c string\n"
         "    \tconfiguration file, json format (default \"" +
         defaultConfig +
         "\")\n"
         "  -d string\n"
         "    \tpost data\n"
         "  -t\ttest the configuration: print \"configuration ok\" or the errors and exit\n"
         "  -u\tupload data\n"
         "  -v\tshow version\n";
}

}  // namespace agent::core
