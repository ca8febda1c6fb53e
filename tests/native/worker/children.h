// Looking at the worker processes from outside, as a user's `ps` would.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zeq::testing {

// Waits for `condition` to hold, looking every few milliseconds; false when
// it did not within `patience`. Workers run at idle priority and crawl while
// the machine is busy, hence the long default.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds patience = std::chrono::seconds(300)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// No process has that pid any more: ended and reaped.
inline bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The fields of /proc/<pid>/stat after the command name: [0] is field 3 (the
// state), so field N of proc(5) is at N - 3. Empty when the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const auto name_end = stat.rfind(')');
  std::vector<std::string> fields;
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(stat.substr(name_end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

inline char state_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() ? '?' : fields[0].front();
}

inline std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace zeq::testing
