#include "app/conversion.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/jobs.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Documents a worker takes in one go: the lock is taken twice a batch, not
// twice a document.
constexpr size_t BATCH = 4;

// The messages of a batch of converted documents, in their order.
using batch_messages = std::vector<conversion_messages>;

// The conversion shared by the workers of convert_at_once; lock guards it.
struct shared_conversion {
  shared_conversion(const std::vector<conversion_task> &converted, size_t may_run_ahead)
      : tasks(converted), ahead(may_run_ahead) {}
  const std::vector<conversion_task> &tasks;
  size_t ahead;       // documents that may be taken past the first whose messages wait
  std::mutex lock;
  std::condition_variable logged_more;
  size_t taken = 0;   // documents taken by the workers so far
  size_t logged = 0;  // documents whose messages are logged
  size_t waiting = 0; // workers waiting for logged to grow
  // The messages of converted batches, waiting for those before them.
  std::map<size_t, batch_messages> ready;
};

// Logs the messages of the batches that are next in order and converted.
void log_ready(shared_conversion &c) {
  log_hold messages(true);
  for (auto found = c.ready.find(c.logged); found != c.ready.end(); found = c.ready.find(c.logged)) {
    for (const conversion_messages &converted : found->second)
      log_conversion(converted);
    c.logged += found->second.size();
    c.ready.erase(found);
  }
}

// One worker of convert_at_once: takes the next batch under the lock (while
// it is not too far ahead of the messages), converts it outside, and logs
// whatever is next in order.  No thread hands work to another.
void convert_in_turn(shared_conversion &c) {
  std::unique_lock<std::mutex> hold(c.lock);
  for (;;) {
    while (c.taken < c.tasks.size() && c.taken - c.logged >= c.ahead) {
      ++c.waiting;
      c.logged_more.wait(hold);
      --c.waiting;
    }
    if (c.taken >= c.tasks.size())
      return;
    size_t first = c.taken;
    c.taken = std::min(c.tasks.size(), first + BATCH);
    hold.unlock();
    batch_messages batch;
    {
      log_hold messages(true);
      for (size_t index = first; index < first + BATCH && index < c.tasks.size(); ++index)
        batch.push_back(write_rewritten(rewrite_document(c.tasks[index]), true));
    }
    hold.lock();
    c.ready.emplace(first, std::move(batch));
    size_t before = c.logged;
    log_ready(c);
    if (c.logged != before && c.waiting > 0)
      c.logged_more.notify_all();
  }
}

}  // namespace

void convert_at_once(const std::vector<conversion_task> &tasks) {
  // The documents converted ahead of the messages are bounded, and so is
  // the memory their messages hold.
  shared_conversion c(tasks, 4 * BATCH * static_cast<size_t>(opt.jobs));
  // A worker per batch at most: a few documents need no more threads.
  size_t batches = (tasks.size() + BATCH - 1) / BATCH;
  run_on_threads(std::min(batches, static_cast<size_t>(opt.jobs)), [&c] { convert_in_turn(c); });
}
