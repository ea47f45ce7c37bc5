/*
 * SetUp names the folder under the system temp path from the process id, suite and test name, and
 * empties it; TearDown removes it. The static helpers work on whole files as bytes.
 */
#pragma once
/// A test fixture with a fresh folder per test, and the file and error helpers that file tests share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarvex::test {

class TempDirTest : public ::testing::Test {
 protected:
  using Bytes = std::vector<std::uint8_t>;

  void SetUp() override {
    // The process id keeps concurrent test runs apart; suite and test name keep tests apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvex_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run with the same name left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static Bytes read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    // Reads to end of file; a file that cannot be opened gives no bytes.
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void write_file(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  /// The OSError text f raises, or "<no OSError>".
  static std::string os_error_of(const std::function<void()>& f) {
    // Exceptions other than OSError pass through to the test.
    try {
      f();
    } catch (const OSError& e) {
      return e.what();
    }
    return "<no OSError>";
  }

  std::filesystem::path dir_;
};

}  // namespace tarvex::test
