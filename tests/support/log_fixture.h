// A fixture for suites that run parts of the program in-process and read
// back what they logged: fresh settings, a scratch directory, and the log in
// the file "log" inside it.  Suites derive from it, name the directory, and
// set the options they need after LogFixture::SetUp().
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "app/settings.h"
#include "core/log.h"
#include "core/options.h"
#include "test_util.h"

class LogFixture : public ::testing::Test {
 protected:
  explicit LogFixture(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    writable_settings() = options{};
    dir = make_temp_dir(tag_);
    log_path = dir + "/log";
    log_init(log_path.c_str(), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Everything logged so far.
  std::string log_text() {
    logflush();
    return read_file_text(log_path);
  }

  std::string dir;       // the scratch directory, removed afterwards
  std::string log_path;  // where the log goes

 private:
  std::string tag_;
};
