// Statistics reported on a thread of their own while a test makes and
// destroys what reports to them.
#pragma once

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "vorn/proc/vorn_StatsManager.h"

namespace qv_test {

// Prints and clears the statistics, again and again, until the object goes,
// and hands `check` the text after every "Module: <module>" line of each
// report.
class ModuleReports {
public:
    ModuleReports(const std::string& module, std::function<void(const std::string&)> check)
        : m_thread([this, header = "Module: " + module + "\n", check] {
              while (!m_stop.load()) {
                  std::ostringstream os;
                  vorn::StatsManager::print_stats(1700000000, os);
                  vorn::StatsManager::clear_stats();
                  const std::string text = os.str();
                  for (size_t p = text.find(header); p != std::string::npos;
                       p = text.find(header, p + 1))
                      check(text.substr(p + header.size()));
              }
          }) {}
    ~ModuleReports() {
        m_stop = true;
        m_thread.join();
    }
    ModuleReports(const ModuleReports&) = delete;
    ModuleReports& operator=(const ModuleReports&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace qv_test
