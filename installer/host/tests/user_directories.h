// The per-user directories that the toolkit and the web view write into (caches, website data,
// settings, state and runtime files) inside one test's temporary tree, for a test that starts GTK
// or WebKit: the home in the user database alone is not enough, because both take $HOME and the
// XDG variables first.
#pragma once

#include <stdlib.h>

#include <glib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>

namespace installer::testing {

// HOME is `home`; the XDG base directories are made below `root`, outside the home, so that the
// home holds only what the code under test put there.
inline std::map<std::string, std::string> userDirectories(const std::filesystem::path& root,
                                                          const std::filesystem::path& home) {
  std::map<std::string, std::string> environment{{"HOME", home.string()}};
  for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    std::string leaf = name;
    for (char& letter : leaf) letter = static_cast<char>(letter == '_' ? '-' : std::tolower(letter));
    const std::filesystem::path directory = root / leaf;
    std::filesystem::create_directories(directory);
    environment[name] = directory.string();
  }
  // The runtime directory must be the user's alone, or its users refuse it.
  std::filesystem::permissions(environment["XDG_RUNTIME_DIR"], std::filesystem::perms::owner_all);
  return environment;
}

// For a test that runs the toolkit in its own process: sets the directories and returns an empty
// text, or says which one GLib does not answer with. GLib keeps its first answer for the life of
// the process, so this must come before anything asks; the check shows when something already did.
[[nodiscard]] inline std::string useUserDirectories(const std::map<std::string, std::string>& directories) {
  for (const auto& [name, value] : directories) ::setenv(name.c_str(), value.c_str(), 1);
  const std::map<std::string, std::string> answered{{"HOME", g_get_home_dir()},
                                                    {"XDG_CACHE_HOME", g_get_user_cache_dir()},
                                                    {"XDG_CONFIG_HOME", g_get_user_config_dir()},
                                                    {"XDG_DATA_HOME", g_get_user_data_dir()},
                                                    {"XDG_STATE_HOME", g_get_user_state_dir()},
                                                    {"XDG_RUNTIME_DIR", g_get_user_runtime_dir()}};
  for (const auto& [name, value] : answered) {
    if (directories.at(name) != value) {
      return "GLib answers " + value + " for " + name + ", not " + directories.at(name) +
             " (it was asked before the test set it)";
    }
  }
  return {};
}

}  // namespace installer::testing
