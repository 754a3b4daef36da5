#include "src/plugins/plugin_dir.h"

#include <filesystem>
#include <system_error>

namespace agent::plugins {

std::string PluginDir(std::string_view configured) {
  if (configured.empty()) return "";
  namespace fs = std::filesystem;
  fs::path p(configured);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Without a working directory the path stays relative: it then names the same place the
    // process's own file calls would.
    if (!ec) p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  // A leading "//" is kept by the normal form; on Linux it is "/".
  while (out.size() > 1 && out[0] == '/' && out[1] == '/') out.erase(0, 1);
  if (out.empty()) out = "./";
  if (out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace agent::plugins
