// The built program downloads from a real nginx (HTTP and HTTPS) and a real
// vsftpd (FTP, passive) through the fault injector until every file is
// complete.  Whatever the faults, a
// finished file is byte-identical to the served one, a partial file is always
// a prefix of it (a resumed download never takes bytes of another range),
// nothing written is ever lost, and a run that stops by design (garbage
// instead of a head, nothing at all, a refused connection, a broken TLS
// handshake) says why
// and exits with 1, after which `-c` completes the file.
//
// TUVO_FAULTS sets how many faults each protocol must survive (`make soak`
// asks for thousands); TUVO_FAULT_SEED replays a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include "fault_injector.h"
#include "nginx_scenarios.h"
#include "nginx_server.h"
#include "vsftpd_server.h"
#include "test_util.h"

namespace {

using nginx_scenarios::random_bytes;
using nginx_scenarios::run_tuvo;

// Reruns with -c after runs that stop by design, per file.
constexpr int MAX_RUNS_PER_FILE = 40;
// However unlucky the seed, one protocol's share ends after this many files
// per fault wanted (a file meets about one fault on average).
constexpr int FILES_PER_FAULT = 4;

// The messages of the faults that end a retrieval on purpose: garbage for a
// status line, a connection closed before its first byte, a refused
// connection, a broken TLS handshake.
const char *const BY_DESIGN[] = {"Malformed status line", "No data received", "Connection refused",
                                 "Unable to establish SSL connection"};

int env_number(const char *name, int fallback) {
  const char *value = getenv(name);
  return value && *value ? atoi(value) : fallback;
}

uint64_t seed_for_run() {
  const char *value = getenv("TUVO_FAULT_SEED");
  if (value && *value)
    return std::strtoull(value, nullptr, 10);
  return std::random_device{}();
}

// The size of path; 0 when it does not exist.
int64_t size_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

const char *by_design_message(const std::string &log) {
  for (const char *message : BY_DESIGN)
    if (log.find(message) != std::string::npos)
      return message;
  return nullptr;
}

struct served_file {
  std::string name;
  std::string bytes;
};

const char *scheme(fault::protocol p) { return p == fault::HTTP ? "http" : p == fault::TLS ? "https" : "ftp"; }

class FaultTest : public ::testing::TestWithParam<fault::protocol> {
 protected:
  void SetUp() override {
    if (GetParam() == fault::FTP) {
      ftp_.emplace();
      if (!ftp_->started())
        GTEST_SKIP() << ftp_->failure();
    } else {
      web_.emplace(nginx_fixture::options{.https = GetParam() == fault::TLS});
      if (!web_->started())
        GTEST_SKIP() << web_->failure();
    }
    work_ = make_temp_dir("faults");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!work_.empty())
      std::filesystem::remove_all(work_, ignored);
  }

  std::string root() const { return ftp_ ? ftp_->root() : web_->root(); }
  uint16_t port() const { return ftp_ ? ftp_->port() : web_->port(); }

  // The arguments of one run through the relay: from the second run on it
  // continues what the earlier ones left, and over HTTPS it trusts nginx.
  std::vector<std::string> run_args(std::vector<std::string> args, int run_number) const {
    if (run_number > 0)
      args.insert(args.begin(), "-c");
    if (web_) {
      std::vector<std::string> trust = web_->trust_args();
      args.insert(args.begin(), trust.begin(), trust.end());
    }
    return args;
  }

  // Downloads one file through the relay until it is complete; false (with
  // the failure recorded) when a run breaks a promise.
  bool complete_one(const fault::injector &relay, const served_file &file, int number) {
    std::string dir = work_ + "/" + std::to_string(number);
    std::filesystem::create_directory(dir);
    std::string url = scheme(GetParam()) + std::string("://127.0.0.1:") +
                      std::to_string(relay.port()) + "/" + file.name;
    std::string local = dir + "/" + file.name;
    int64_t before = 0;
    for (int run_number = 0; run_number < MAX_RUNS_PER_FILE; ++run_number) {
      program_result run = run_tuvo(run_args({"-t", "200", "-T", "1", "--passive-ftp", url}, run_number), dir);
      std::string got = read_file_text(local);
      int64_t size = size_of(local);
      std::string context = file.name + ", run " + std::to_string(run_number) + ", exit " +
                            std::to_string(run.status) + ", log:\n" + run.err;
      if (got.size() > file.bytes.size() || file.bytes.compare(0, got.size(), got) != 0) {
        ADD_FAILURE() << "the local file is not a prefix of the served one: " << context;
        return false;
      }
      if (size < before) {
        ADD_FAILURE() << "bytes written by an earlier run were lost: " << context;
        return false;
      }
      before = size;
      if (run.status == 0) {
        if (got.size() != file.bytes.size())
          ADD_FAILURE() << "success reported for an incomplete file: " << context;
        return got.size() == file.bytes.size();
      }
      const char *message = by_design_message(run.err);
      // A fault that ends the run by design gives the status of its class.
      if (run.status < 1 || run.status > 8 || !message) {
        ADD_FAILURE() << "the run failed without a fault that ends it: " << context;
        return false;
      }
      ++ended_by_design_[message];
    }
    ADD_FAILURE() << file.name << " still incomplete after " << MAX_RUNS_PER_FILE << " runs";
    return false;
  }

  void report(fault::injector &relay, int files, double seconds) {
    auto stats = relay.stats();
    std::cout << scheme(GetParam()) << ": seed " << relay.seed() << ", " << files
              << " files, " << relay.total_fired() << " faults in " << std::fixed
              << std::setprecision(1) << seconds << " s\n";
    std::cout << "  " << std::left << std::setw(24) << "fault" << std::right << std::setw(8)
              << "fired" << std::setw(18) << "mean recovery ms" << std::setw(17)
              << "max recovery ms\n";
    for (int k = fault::CUT_HEAD; k < fault::KIND_COUNT; ++k) {
      const fault::kind_stats &s = stats[k];
      int64_t mean = s.recovered ? s.total_recovery_ms / s.recovered : 0;
      std::cout << "  " << std::left << std::setw(24) << fault::kind_name(fault::kind(k))
                << std::right << std::setw(8) << s.fired << std::setw(18) << mean
                << std::setw(16) << s.max_recovery_ms << "\n";
    }
    for (const auto &[message, count] : ended_by_design_)
      std::cout << "  runs ended by design with \"" << message << "\": " << count << "\n";
  }

  std::optional<nginx_fixture::server> web_;
  std::optional<vsftpd_fixture::server> ftp_;
  std::string work_;
  std::map<std::string, int> ended_by_design_;
};

TEST_P(FaultTest, EveryFileEndsByteIdenticalThroughInjectedFaults) {
  const int wanted = env_number("TUVO_FAULTS", GetParam() == fault::HTTP ? 120 : 80);
  const uint64_t seed = seed_for_run();
  std::cout << "fault seed " << seed << " (TUVO_FAULT_SEED replays it)\n";
  const std::vector<served_file> files = {{"small.bin", random_bytes(40 * 1000 + 17, seed)},
                                          {"medium.bin", random_bytes(300 * 1000 + 5, seed + 1)},
                                          {"large.bin", random_bytes(1500 * 1000 + 3, seed + 2)}};
  for (const served_file &f : files)
    write_file_text(root() + "/" + f.name, f.bytes);
  if (ftp_)
    ftp_->publish();
  fault::injector relay(port(), seed,
                        {.proto = GetParam(), .stall_ms = 1500, .body_hint = 1500 * 1000});

  auto start = std::chrono::steady_clock::now();
  int done = 0;
  while (relay.total_fired() < wanted && done < FILES_PER_FAULT * wanted) {
    if (!complete_one(relay, files[static_cast<size_t>(done) % files.size()], done))
      break;
    std::filesystem::remove_all(work_ + "/" + std::to_string(done));
    ++done;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(relay, done, seconds);
  EXPECT_GE(relay.total_fired(), wanted) << "seed " << seed;
  EXPECT_FALSE(HasFailure()) << "seed " << seed;
}

// Four retrievals at once through the relay: every file of the list ends
// byte-identical, each run leaves every file a prefix of the served one
// that never shrinks, and a run that leaves one incomplete says why.
TEST_P(FaultTest, ListWithFourJobsEndsByteIdentical) {
  const uint64_t seed = seed_for_run();
  std::cout << "fault seed " << seed << " (TUVO_FAULT_SEED replays it)\n";
  std::vector<served_file> files;
  for (int i = 0; i < 8; ++i)
    files.push_back({"f" + std::to_string(i) + ".bin", random_bytes(30 * 1000 + 70 * 1000 * i + 11, seed + i)});
  for (const served_file &f : files)
    write_file_text(root() + "/" + f.name, f.bytes);
  if (ftp_)
    ftp_->publish();
  fault::injector relay(port(), seed, {.proto = GetParam(), .stall_ms = 1500, .body_hint = 500 * 1000});
  std::string list;
  for (const served_file &f : files)
    list += scheme(GetParam()) + std::string("://127.0.0.1:") + std::to_string(relay.port()) + "/" + f.name + "\n";
  std::string dir = work_ + "/jobs";
  std::filesystem::create_directory(dir);
  write_file_text(work_ + "/list", list);

  std::map<std::string, int64_t> before;
  bool complete = false;
  for (int run_number = 0; run_number < MAX_RUNS_PER_FILE && !complete && !HasFailure(); ++run_number) {
    program_result run =
        run_tuvo(run_args({"-j", "4", "-t", "200", "-T", "1", "--passive-ftp", "-i", work_ + "/list"}, run_number), dir);
    std::string context = "run " + std::to_string(run_number) + ", exit " + std::to_string(run.status) +
                          ", seed " + std::to_string(seed) + ", log:\n" + run.err;
    complete = true;
    for (const served_file &f : files) {
      std::string got = read_file_text(dir + "/" + f.name);
      if (got.size() > f.bytes.size() || f.bytes.compare(0, got.size(), got) != 0)
        ADD_FAILURE() << f.name << " is not a prefix of the served one: " << context;
      if (size_of(dir + "/" + f.name) < before[f.name])
        ADD_FAILURE() << "bytes of " << f.name << " written by an earlier run were lost: " << context;
      before[f.name] = size_of(dir + "/" + f.name);
      complete = complete && got.size() == f.bytes.size();
    }
    if (!complete && !by_design_message(run.err))
      ADD_FAILURE() << "a file was left incomplete without a fault that ends it: " << context;
  }
  EXPECT_TRUE(complete) << "seed " << seed;
  std::cout << scheme(GetParam()) << " with four jobs: " << relay.total_fired() << " faults\n";
}

INSTANTIATE_TEST_SUITE_P(Protocols, FaultTest, ::testing::Values(fault::HTTP, fault::TLS, fault::FTP),
                         [](const auto &info) {
                           return std::string(info.param == fault::HTTP  ? "Http"
                                              : info.param == fault::TLS ? "Https"
                                                                         : "Ftp");
                         });

}  // namespace
