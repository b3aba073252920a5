/*
 * Records instead of acting: openURL and launch append to two lists that opened(), launched(),
 * take() and clear() copy or empty, with one mutex guarding both lists.
 */
#include "tests/support/recording_launcher.h"

#include <utility>

namespace testsupport {

bool RecordingLauncher::openURL(const std::string& url, plat::Error*) {
  std::lock_guard<std::mutex> l(m_);
  opened_.push_back(url);
  return true;
}

bool RecordingLauncher::launch(const std::string& program, const std::vector<std::string>& args, plat::Error*) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  std::lock_guard<std::mutex> l(m_);
  launched_.push_back(std::move(line));
  // Answers as set at construction, and the call is recorded either way.
  return launches_;
}

std::vector<std::string> RecordingLauncher::opened() const {
  std::lock_guard<std::mutex> l(m_);
  return opened_;
}

std::vector<std::string> RecordingLauncher::launched() const {
  std::lock_guard<std::mutex> l(m_);
  return launched_;
}

std::vector<std::string> RecordingLauncher::take() {
  std::lock_guard<std::mutex> l(m_);
  // Leaves launched_ empty for the next take(), while opened_ stays.
  return std::exchange(launched_, {});
}

void RecordingLauncher::clear() {
  std::lock_guard<std::mutex> l(m_);
  opened_.clear();
  launched_.clear();
}

}  // namespace testsupport
