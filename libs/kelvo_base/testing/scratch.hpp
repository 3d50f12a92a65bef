// Scratch folders, scoped environment overrides, file modes and held
// descriptors for tests that touch the file system, the environment or
// child processes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvo_base/files.hpp"

namespace kelvo_base::testing {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights away to see a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with none unsets) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `text` at `relative` below `root`, creating the folders between;
// gives the file's path.
inline std::filesystem::path write_below(const std::filesystem::path& root, const std::string& relative,
                                         std::string_view text) {
  std::filesystem::path path = root / relative;
  std::filesystem::create_directories(path.parent_path());
  write_file_atomic(path, text);
  return path;
}

// A descriptor this process holds open without close-on-exec, the way Asio
// opens its sockets: a child must not find it among its own. At `number`
// when one is given (above what a shell running a script keeps for itself,
// 10 and up), else the lowest free number.
class InheritableDescriptor {
 public:
  explicit InheritableDescriptor(std::optional<int> number = std::nullopt) {
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) throw std::runtime_error("open /dev/null failed");
    if (!number) {
      fd_ = opened;
      return;
    }
    fd_ = ::dup2(opened, *number);
    ::close(opened);
    if (fd_ != *number) throw std::runtime_error("dup2 failed");
  }
  ~InheritableDescriptor() { ::close(fd_); }
  InheritableDescriptor(const InheritableDescriptor&) = delete;
  InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;
  int number() const { return fd_; }

 private:
  int fd_ = -1;
};

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace kelvo_base::testing
