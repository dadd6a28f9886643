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
    opt.verbose = 1;
    opt.timeout = 10;
    opt.netrc = 0;
    opt.dirprefix = dir;  // the download directory
    local = dir + "/doc";
  }
  void TearDown() override {
    http_cleanup();
    LogFixture::TearDown();
  }

  std::string base(const script_server &srv) { return "http://127.0.0.1:" + std::to_string(srv.port()); }

  std::string local;  // the local name the tests download to
};
