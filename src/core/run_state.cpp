#include "core/run_state.h"

run_state current_run;
std::mutex current_run_lock;

namespace {

// Adds a failure of class c; the caller holds current_run_lock.
void count_failure(failure_class c) {
  ++current_run.failures[static_cast<int>(c)];
  if (more_severe(c, current_run.worst))
    current_run.worst = c;
}

}  // namespace

void tally_retrieval(failure_class c) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  ++current_run.retrievals;
  if (c == failure_class::none)
    return;
  ++current_run.failed_retrievals;
  count_failure(c);
}

void tally_run_failure(failure_class c) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  count_failure(c);
}

int tally_exit_status() {
  std::lock_guard<std::mutex> hold(current_run_lock);
  return exit_status_of(current_run.worst);
}
