#include "app/jobs.h"

#include <algorithm>

#include "core/log.h"
#include "core/options.h"

job_pool::job_pool(int workers) {
  for (int i = 0; i < std::max(workers, 1); ++i)
    workers_.emplace_back([this] { worker_loop(); });
}

job_pool::~job_pool() {
  finish_all();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread &worker : workers_)
    worker.join();
}

void job_pool::submit(job_work work) {
  ++in_flight_;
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
  pool_->submit([this, url, index]() -> job_completion {
    status_t status = retrieve_(url);
    return [this, index, status] { record(index, status); };
  });
}

void url_dispatcher::record(size_t index, status_t status) {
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
  finish();
  std::mutex feed_lock;
  bool fed_out = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < opt.jobs; ++i)
    workers.emplace_back([&] { take_in_turn(next, feed_lock, fed_out); });
  for (std::thread &worker : workers)
    worker.join();
  return status_;
}

void url_dispatcher::take_in_turn(const url_feed &next, std::mutex &feed_lock, bool &fed_out) {
  size_t index = 0;
  status_t status = RETRIEVAL_OK;
  for (;;) {
    std::string url;
    {
      std::lock_guard<std::mutex> hold(feed_lock);
      if (index > 0)
        record(index, status);
      std::optional<std::string> given = fed_out ? std::nullopt : next();
      if (!given) {
        fed_out = true;
        return;
      }
      url = std::move(*given);
      index = ++given_;
    }
    log_hold messages(true);
    status = retrieve_(url);
  }
}
