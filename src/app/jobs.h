// Several retrievals at once: a pool of worker threads, each running one
// retrieval at a time, and the thread that feeds it (the coordinator).
//
// Threads rather than an event loop: every protocol layer below reads and
// writes its sockets blocking, with its own time-outs, retries and waits;
// a worker per retrieval in progress keeps all of that as it is, and the
// shared records (registry, cookies, host cache, counters, log) take a lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"

// What a worker hands back to the coordinator when its work is done: run on
// the coordinator's thread, in the order the works finish.
using job_completion = std::function<void()>;
// One retrieval, run on a worker; its messages are written together when it ends.
using job_work = std::function<job_completion()>;

class job_pool {
 public:
  // Starts `workers` threads (at least 1).
  explicit job_pool(int workers);
  // Waits for every work submitted, runs their completions, stops the workers.
  ~job_pool();
  job_pool(const job_pool &) = delete;
  job_pool &operator=(const job_pool &) = delete;

  // Whether a worker is free for one more work.
  bool has_room() const { return in_flight_ < workers_.size(); }
  // Works submitted whose completion has not run yet.
  size_t in_flight() const { return in_flight_; }
  // Hands work to a free worker; has_room() must hold.
  void submit(job_work work);
  // Waits for one work to finish and runs its completion; nothing when none
  // is in flight.
  void finish_one();
  // finish_one until nothing is in flight.
  void finish_all();

 private:
  void worker_loop();

  std::vector<std::thread> workers_;
  size_t in_flight_ = 0;  // the coordinator's count
  std::mutex lock_;       // guards the two queues and stopping_
  std::condition_variable work_ready_, work_done_;
  std::deque<job_work> waiting_;
  std::deque<job_completion> done_;
  bool stopping_ = false;
};

// Retrieves URLs one after another with one job, or up to opt.jobs at once:
// the dispatcher of the command-line URLs and of an input file.  The status
// is that of the last URL given, whichever finishes last.
class url_dispatcher {
 public:
  // at_once: the retrievals may run beside one another (a recursion runs
  // its trees one after another, each with its own workers).
  url_dispatcher(std::function<status_t(const std::string &)> retrieve, bool at_once);
  // Waits until a worker is free (with workers), so that what is decided
  // next (the quota) sees every retrieval finished so far.
  void make_room();
  // Starts the retrieval of one URL, once a worker is free.
  void run(const std::string &url);
  // Waits for every retrieval; the status of the last URL given (RETRIEVAL_OK with none).
  status_t finish();

  // The next URL of a list, or nothing once the list ends (or must end).
  using url_feed = std::function<std::optional<std::string>()>;
  // Retrieves every URL next gives, then finish().  With one job, run() for
  // each in turn.  With workers, each worker takes the next URL itself when
  // its retrieval ends, under one short lock shared with the others, so no
  // thread waits on another to hand a URL over; next is called under that
  // lock, one call at a time, and sees every retrieval finished so far, as
  // after make_room().  After the first nothing, next is not called again.
  status_t run_all(const url_feed &next);

 private:
  // One worker of run_all: records its last status and takes the next URL
  // under feed_lock, retrieves outside it.
  void take_in_turn(const url_feed &next, std::mutex &feed_lock, bool &fed_out);
  // The status of the URL given index-th, when it is the latest known.
  void record(size_t index, status_t status);

  std::function<status_t(const std::string &)> retrieve_;
  bool at_once_ = false;             // whether retrievals may run beside one another
  std::optional<job_pool> pool_;     // started by the first run() that needs it
  size_t given_ = 0;       // URLs given so far
  size_t last_done_ = 0;   // the latest of them whose status is known (1-based; 0: none)
  status_t status_ = RETRIEVAL_OK;
};
