#pragma once
// The environment the programs the app starts are given. A few variables are set in the app's
// own environment only for the web processes, which WebKit starts and which inherit it; every
// other child (helper programs, the opener, the resident runtimes, the app itself after a
// relaunch) gets the environment the user started the app with, so a value the app, GTK or a
// library sets later never reads as one the user set.
#include <string>
#include <vector>

namespace voxtrel::support {

// Keeps the environment as it is now as the user's, for every child started from here on; the
// app calls it first thing at start, before anything sets a variable. Until it is called, each
// child start reads the environment as it is at that moment.
void take_user_environment();

// Sets `name` to `value` for the web processes, unless the user set it. Call before any thread
// starts (it changes the process's environment).
void set_for_web_processes(const char* name, const char* value);

// Sets `name` to `value` for this process and the web processes even when the user set it (a
// value the start found unusable); every other child still gets the user's. Call after
// take_user_environment and before any thread starts.
void replace_for_web_processes(const char* name, const char* value);

// The user's environment (without the variables set for the web processes and the launch's own
// start-up token), as "NAME=value" entries.
std::vector<std::string> user_environment();

// The null-terminated pointer array execve and posix_spawn take; valid while `entries` lives.
std::vector<char*> environment_block(std::vector<std::string>& entries);

}  // namespace voxtrel::support
