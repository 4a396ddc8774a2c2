// Test keys and signatures made with Debian's minisign at test time.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TOLVANE_TEST_MINISIGN
#define TOLVANE_TEST_MINISIGN "minisign"
#endif

namespace tolvane::updater::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs minisign with `args`, stdin from /dev/null; throws when it fails.
inline void run_minisign(const std::vector<std::string>& args) {
  std::vector<std::string> owned{TOLVANE_TEST_MINISIGN};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign failed (is Debian's minisign installed?)");
  }
}

// A scratch folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-updater-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One minisign key pair, without a password.
class TestKey {
 public:
  TestKey(const std::filesystem::path& folder, const std::string& name)
      : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")), folder_(folder) {
    run_minisign({"-G", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
  }

  std::string public_file_text() const { return read_text(public_file_); }
  // The form of the build setting: base64 of the public key file.
  std::string setting() const { return base64(public_file_text()); }

  // Signs `data` and returns the signature file's text. `legacy` signs the
  // data itself ("Ed") instead of its hash ("ED").
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    std::filesystem::path file = folder_ / ("payload-" + std::to_string(counter_++));
    write_text(file, data);
    std::vector<std::string> args{"-S", "-s", secret_file_.string(), "-m", file.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_text(file.string() + ".minisig");
  }

 private:
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
  std::filesystem::path folder_;
  mutable int counter_ = 0;
};

}  // namespace tolvane::updater::testing
