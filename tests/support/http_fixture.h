// A fixture for suites that run the HTTP client in-process against the
// scripted server: fresh settings, a scratch download directory, and the log
// in a file the test can read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http/http-head.h"
#include "http/http-loop.h"
#include "http/http.h"
#include "http/persistent.h"
#include "log_fixture.h"
#include "script_server.h"

class HttpFixture : public LogFixture {
 protected:
  HttpFixture() : LogFixture("http") {}

  void SetUp() override {
    LogFixture::SetUp();
    writable_settings().verbose = 1;
    writable_settings().timeout = 10;
    writable_settings().netrc = 0;
    writable_settings().dirprefix = dir;  // the download directory
    local = dir + "/doc";
  }
  void TearDown() override {
    http_cleanup();
    LogFixture::TearDown();
  }

  std::string base(const script_server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  std::string local;  // the local name the tests download to
};
