// The agent's command line: single-dash options -c, -v, -t, -u, -d (a double dash is accepted too,
// as are "-c=value" and "-v=false"), the default configuration path, and the usage text.
#pragma once

#include <string>
#include <vector>

namespace agent::core {

// The program's version, in this one place: CMake reads it for the project and the package.
inline constexpr const char* kVersion = "2.4.3";

struct CmdLine {
  std::string config;    // -c
  bool version = false;  // -v
  bool test = false;     // -t: check the configuration and exit
  bool upload = false;   // -u
  std::string data;      // -d
};

enum class CmdLineResult { kOk, kHelp, kError };

// The default of -c: drop the last two components of the program path as written in argv[0],
// make the result absolute against the working directory and append "/etc/cfg.json"
// ("etc/cfg.json" when the working directory is unknown).
std::string DefaultConfigPath(const std::string& argv0);

// Parses argv. On kError, `err` holds the message to print before the usage text.
CmdLineResult ParseCmdLine(const std::vector<std::string>& args, CmdLine* out, std::string* err);

// The usage text, naming the program and showing the default of -c.
std::string UsageText(const std::string& program, const std::string& defaultConfig);

// Lexical clean of a slash-separated path ("a/./b/../c" -> "a/c"; "" -> ".").
std::string CleanPath(const std::string& path);

}  // namespace agent::core
