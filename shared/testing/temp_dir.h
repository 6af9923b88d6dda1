// A temporary folder for one test, removed with everything in it when the test ends, and whole-file
// reads and writes for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kasse-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` as the whole content of a file.
inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Every file under `folder` and its sub-folders, by its path below it, with its bytes; files with the
// extension `skip_extension` (".log") left out.
inline std::map<std::string, std::string> files_below(const std::string& folder, const std::string& skip_extension = "") {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || (!skip_extension.empty() && e.path().extension() == skip_extension)) continue;
    out[std::filesystem::relative(e.path(), folder).string()] = slurp(e.path().string());
  }
  return out;
}

// The names of the files that differ between two snapshots of a folder (name -> content): changed,
// added or gone.
inline std::vector<std::string> changed_files(const std::map<std::string, std::string>& a,
                                              const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) out.push_back(name);
  }
  return out;
}

}  // namespace testing_support
