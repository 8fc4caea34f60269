#pragma once
// Tiny "--name value" argument reader for the peer programs.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace peers {

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) continue;
      std::string v =
          (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) ? argv[++i] : "1";
      values_[a.substr(2)] = v;
    }
  }
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = values_.find(k);
    return it == values_.end() ? def : it->second;
  }
  int num(const std::string& k, int def) const {
    auto it = values_.find(k);
    return it == values_.end() ? def : std::atoi(it->second.c_str());
  }
  bool has(const std::string& k) const { return values_.count(k) > 0; }
  // "9100,9101,631" -> numbers
  std::vector<int> list(const std::string& k) const {
    std::vector<int> out;
    std::string v = get(k);
    size_t start = 0;
    while (start < v.size()) {
      size_t comma = v.find(',', start);
      out.push_back(std::atoi(v.substr(start, comma - start).c_str()));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts afterwards,
// so that only waitForStopSignal sees them. Call it before starting any thread.
void blockStopSignals();
// Blocks until SIGINT or SIGTERM.
void waitForStopSignal();

}  // namespace peers
