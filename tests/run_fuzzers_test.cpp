#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_util.h"

namespace fs = std::filesystem;

// scripts/run-fuzzers against stand-in targets: what a target leaves at its
// artifact prefix must survive the run, be listed, and fail it.
TEST(RunFuzzers, FindingsAreKeptListedAndFailTheRun) {
  // A stand-in target: with "crash" it writes an input where libFuzzer would
  // and fails, as a target does when it finds a crash.
  const std::string target =
      "#!/bin/sh\n"
      "for a; do case $a in -artifact_prefix=*) prefix=${a#-artifact_prefix=};; esac; done\n"
      "[ \"$BEHAVIOUR\" = crash ] || { echo Done; exit 0; }\n"
      "printf boom > \"${prefix}crash-1234\"\n"
      "exit 1\n";
  struct row {
    const char *name;
    const char *behaviour;
    bool leftover;  // a finding of an earlier run is still there
    int status;
  } rows[] = {
      {"clean run", "pass", false, 0},
      {"crash found", "crash", false, 1},
      {"earlier finding not dealt with", "pass", true, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = make_temp_dir("run-fuzzers");
    write_file_text(dir + "/stand_in_fuzz", target);
    chmod((dir + "/stand_in_fuzz").c_str(), 0755);
    std::string kept = dir + "/findings/stand_in_fuzz/crash-1234";
    if (r.leftover) {
      fs::create_directories(dir + "/findings/stand_in_fuzz");
      write_file_text(kept, "boom");
    }
    program_result p = run_program("/bin/sh", "sh", {TUVO_SOURCE_DIR "/scripts/run-fuzzers", dir, "1"},
                                   {"PATH=/usr/bin:/bin", std::string("BEHAVIOUR=") + r.behaviour}, dir, 60);
    EXPECT_EQ(p.status, r.status) << p.out << p.err;
    if (r.status != 0) {
      EXPECT_EQ(read_file_text(kept), "boom");
      EXPECT_NE(p.err.find("  " + kept + "\n"), std::string::npos) << p.err;
    } else {
      EXPECT_FALSE(fs::exists(dir + "/findings/stand_in_fuzz"));
    }
    fs::remove_all(dir);
  }
}
