/*
 * Runs retrievals on worker threads that are started only as work appears. worker_group starts and
 * joins threads under its lock and stops trying once the system refuses one. job_pool queues works
 * for its workers and returns each completion to the coordinator, which runs them in finishing
 * order from finish_one. url_dispatcher feeds run() through a job_pool and run_all through its own
 * worker_group, and keeps the status of the latest-given URL whose retrieval has ended.
 */
#include "app/jobs.h"

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "core/options.h"
#include "core/stop.h"

worker_group::worker_group(size_t most) : most_(std::max<size_t>(most, 1)) {}

worker_group::~worker_group() { join(); }

bool worker_group::full() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refused_ || threads_.size() >= most_;
}

bool worker_group::add(std::function<void()> body) {
  std::lock_guard<std::mutex> hold(lock_);
  // The check and the start share one lock, so group threads adding at the same time never exceed
  // most_.
  if (refused_ || threads_.size() >= most_)
    return false;
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error &refusal) {
    // refused_ latches: every later add returns false without asking the system again.
    refused_ = true;
    DEBUGP(("Could not start another job (%s); %zu run at once.\n", refusal.what(), threads_.size()));
    return false;
  }
  return true;
}

void worker_group::join() {
  // Walks by index and re-reads the size each time, because threads of the group may add more
  // while it waits; joining outside the lock lets them call add meanwhile.
  for (size_t i = 0;; ++i) {
    std::thread *next = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (i >= threads_.size())
        return;
      next = &threads_[i];
    }
    if (next->joinable())
      next->join();
  }
}

void run_on_threads(size_t count, const std::function<void()> &body) {
  worker_group group(count);
  size_t started = 0;
  while (started < count && group.add(body))
    ++started;
  // No thread could start, so the caller runs body once itself.
  if (started == 0)
    body();
  group.join();
}

job_pool::job_pool(int workers)
    : room_(static_cast<size_t>(std::max(workers, 1))), workers_(static_cast<size_t>(std::max(workers, 1))) {}

job_pool::~job_pool() {
  finish_all();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
}

void job_pool::submit(job_work work) {
  ++in_flight_;
  // Every started worker may be busy: one more is started while there is
  // room, so threads exist only for work that arrived.
  if (in_flight_ > started_) {
    if (workers_.add([this] { worker_loop(); }))
      ++started_;
    else
      room_ = std::max<size_t>(started_, 1);
  }
  if (started_ == 0) {
    // Not even one thread: the work runs here, and its completion waits
    // for finish_one like any other.
    job_completion completion;
    {
      log_hold messages(true);
      completion = work();
    }
    std::lock_guard<std::mutex> hold(lock_);
    // No notify is needed: only the coordinator calls finish_one, and done_ is already non-empty
    // when it next waits.
    done_.push_back(std::move(completion));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.push_back(std::move(work));
  }
  work_ready_.notify_one();
}

void job_pool::finish_one() {
  if (in_flight_ == 0)
    return;
  job_completion completion;
  {
    std::unique_lock<std::mutex> hold(lock_);
    work_done_.wait(hold, [this] { return !done_.empty(); });
    completion = std::move(done_.front());
    done_.pop_front();
  }
  // in_flight_ drops before the completion runs, so a completion sees has_room() as true.
  --in_flight_;
  // The coordinator's own messages (and retrievals, such as robots.txt)
  // stay together too.
  log_hold messages(true);
  if (completion)
    completion();
}

void job_pool::finish_all() {
  while (in_flight_ > 0)
    finish_one();
}

void job_pool::worker_loop() {
  for (;;) {
    job_work work;
    {
      std::unique_lock<std::mutex> hold(lock_);
      work_ready_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      // waiting_ is empty here only when stopping_ is set, so queued works are all run before a
      // worker exits.
      if (waiting_.empty())
        return;
      work = std::move(waiting_.front());
      waiting_.pop_front();
    }
    job_completion completion;
    {
      log_hold messages(true);
      completion = work();
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_.push_back(std::move(completion));
    }
    work_done_.notify_one();
  }
}

url_dispatcher::url_dispatcher(std::function<status_t(const std::string &)> retrieve, bool at_once)
    : retrieve_(std::move(retrieve)), at_once_(at_once && opt.jobs > 1) {}

void url_dispatcher::run(const std::string &url) {
  size_t index = ++given_;
  if (!at_once_) {
    status_ = retrieve_(url);
    last_done_ = index;
    return;
  }
  if (!pool_)
    pool_.emplace(opt.jobs);
  make_room();
  // The completion runs on the coordinator in finish_one, so record touches last_done_ and status_
  // without a lock.
  pool_->submit([this, url, index]() -> job_completion {
    status_t status = retrieve_(url);
    return [this, index, status] { record(index, status); };
  });
}

void url_dispatcher::record(size_t index, status_t status) {
  // Example: URLs 1, 2, 3 where 3 ends before 2: status_ takes 3's status, and 2's is then ignored
  // because 2 < 3.
  if (index > last_done_) {
    last_done_ = index;
    status_ = status;
  }
}

void url_dispatcher::make_room() {
  while (pool_ && !pool_->has_room())
    pool_->finish_one();
}

status_t url_dispatcher::finish() {
  if (pool_)
    pool_->finish_all();
  return status_;
}

status_t url_dispatcher::run_all(const url_feed &next) {
  if (!at_once_) {
    while (std::optional<std::string> url = next())
      run(*url);
    return finish();
  }
  // Drains works submitted through run() first, so their statuses are recorded before run_all's.
  finish();
  std::mutex feed_lock;
  bool fed_out = false;
  worker_group workers(static_cast<size_t>(opt.jobs));
  std::function<void()> worker = [&] { take_in_turn(next, feed_lock, fed_out, workers, worker); };
  // When no thread starts, the caller takes every URL itself, since later add calls are refused as
  // well.
  if (!workers.add(worker))
    worker();
  workers.join();
  return status_;
}

void url_dispatcher::take_in_turn(const url_feed &next, std::mutex &feed_lock, bool &fed_out,
                                  worker_group &workers, const std::function<void()> &worker) {
  size_t index = 0;
  status_t status = RETRIEVAL_OK;
  for (;;) {
    std::string url;
    {
      std::lock_guard<std::mutex> hold(feed_lock);
      // The previous URL's status is recorded under feed_lock, which guards given_, last_done_ and
      // status_ for all workers.
      if (index > 0)
        record(index, status);
      std::optional<std::string> given = fed_out || stop_requested_p() ? std::nullopt : next();
      if (!given) {
        fed_out = true;
        return;
      }
      url = std::move(*given);
      index = ++given_;
    }
    // This worker is busy now: the next URL, if any, gets a worker of its own.
    workers.add(worker);
    log_hold messages(true);
    status = retrieve_(url);
  }
}
