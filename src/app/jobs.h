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

// Threads that each run one body, started one at a time as work appears, so
// that a large -j costs nothing until there is work for it.  A thread the
// system refuses leaves the group smaller: fewer retrievals run at once.
class worker_group {
 public:
  // At most `most` threads (at least 1 is allowed).
  explicit worker_group(size_t most);
  // Joins every thread started.
  ~worker_group();
  worker_group(const worker_group &) = delete;
  worker_group &operator=(const worker_group &) = delete;

  // Starts one more thread running body; false when the group is full or
  // the thread could not be started.  Any thread may call it, including
  // one of the group's own.
  bool add(std::function<void()> body);
  // Whether another thread may still be added.
  bool full() const;
  // Waits for every thread started so far, including those started by
  // threads of the group while it waits.
  void join();

 private:
  const size_t most_;
  mutable std::mutex lock_;         // guards threads_ and refused_
  std::deque<std::thread> threads_;  // a deque: references stay valid while it grows
  bool refused_ = false;            // the system refused a thread: start no more
};

// Runs body on up to `count` threads at once (started as add() allows) and
// waits for them; on the calling thread when none can be started.
void run_on_threads(size_t count, const std::function<void()> &body);

// What a worker hands back to the coordinator when its work is done: run on
// the coordinator's thread, in the order the works finish.
using job_completion = std::function<void()>;
// One retrieval, run on a worker; its messages are written together when it ends.
using job_work = std::function<job_completion()>;

class job_pool {
 public:
  // Room for `workers` works at once (at least 1); a thread is started when
  // a work finds none idle.
  explicit job_pool(int workers);
  // Waits for every work submitted, runs their completions, stops the workers.
  ~job_pool();
  job_pool(const job_pool &) = delete;
  job_pool &operator=(const job_pool &) = delete;

  // Whether a worker is free for one more work.
  bool has_room() const { return in_flight_ < room_; }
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

  size_t room_ = 1;       // works at once: the workers asked for, fewer once a thread is refused
  size_t started_ = 0;    // threads started; the coordinator's count
  size_t in_flight_ = 0;  // the coordinator's count
  std::mutex lock_;       // guards the two queues and stopping_
  std::condition_variable work_ready_, work_done_;
  std::deque<job_work> waiting_;
  std::deque<job_completion> done_;
  bool stopping_ = false;
  worker_group workers_;  // last: its threads use the records above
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
  // under feed_lock, retrieves outside it; once it has a URL, it starts the
  // next worker (up to opt.jobs), which takes the URL after.
  void take_in_turn(const url_feed &next, std::mutex &feed_lock, bool &fed_out, worker_group &workers,
                    const std::function<void()> &worker);
  // The status of the URL given index-th, when it is the latest known.
  void record(size_t index, status_t status);

  std::function<status_t(const std::string &)> retrieve_;
  bool at_once_ = false;             // whether retrievals may run beside one another
  std::optional<job_pool> pool_;     // started by the first run() that needs it
  size_t given_ = 0;       // URLs given so far
  size_t last_done_ = 0;   // the latest of them whose status is known (1-based; 0: none)
  status_t status_ = RETRIEVAL_OK;
};
