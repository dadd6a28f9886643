/*
 * Holds the run's one shared record and its lock; the tally functions count retrievals and
 * failures under that lock, and the most severe class counted yields the exit status.
 */
#include "core/run_state.h"

run_state current_run;
std::mutex current_run_lock;

void tally_retrieval(failure_class c) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  ++current_run.retrievals;
  // A success counts only as a retrieval, never in the per-class failures.
  if (c == failure_class::none)
    return;
  ++current_run.failed_retrievals;
  ++current_run.failures[static_cast<int>(c)];
}

void tally_run_failure(failure_class c) {
  std::lock_guard<std::mutex> hold(current_run_lock);
  // Counts the class but not a retrieval, so retrievals and failed_retrievals stay untouched.
  ++current_run.failures[static_cast<int>(c)];
}

failure_class tally_worst_class() {
  std::lock_guard<std::mutex> hold(current_run_lock);
  failure_class worst = failure_class::none;
  for (int i = 0; i < FAILURE_CLASSES; ++i) {
    failure_class c = static_cast<failure_class>(i);
    if (current_run.failures[i] > 0 && more_severe(c, worst))
      worst = c;
  }
  return worst;
}

int tally_exit_status() { return exit_status_of(tally_worst_class()); }
