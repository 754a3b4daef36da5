// Where plugin scripts live: plugin.dir as the runs and the directory sweep both use it. A
// relative plugin.dir (the shipped configuration says "./plugins/") is taken against the working
// directory, and the directory always ends with "/", since a script's path is the directory
// followed directly by the file name.
// Thread-safety: reads the working directory; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent::plugins {

// The absolute, lexically normal form of `configured` ending with "/"; empty when `configured` is
// empty (there is no plugin directory then).
std::string PluginDir(std::string_view configured);

}  // namespace agent::plugins
