#include "app/conversion.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include "app/jobs.h"
#include "core/options.h"

namespace {

// Documents a worker converts in one go: handing each to a worker of its
// own woke two threads a document, which cost as much as a small page's
// conversion.
constexpr size_t BATCH = 4;

// The messages of a batch of converted documents, in their order.
using batch_messages = std::vector<conversion_messages>;

// Logs the messages of the batches that are next in order and converted;
// returns the index of the first document still missing.
size_t log_ready(std::map<size_t, batch_messages> &ready, size_t next) {
  for (auto found = ready.find(next); found != ready.end(); found = ready.find(next)) {
    for (const conversion_messages &messages : found->second)
      log_conversion(messages);
    next += found->second.size();
    ready.erase(found);
  }
  return next;
}

}  // namespace

void convert_at_once(const std::vector<conversion_task> &tasks) {
  job_pool pool(opt.jobs);
  // The messages of converted batches wait here for those before them; the
  // documents converted ahead of the messages are bounded, and so is the
  // memory their messages hold.
  const size_t ahead = 4 * BATCH * static_cast<size_t>(opt.jobs);
  std::map<size_t, batch_messages> ready;
  size_t submitted = 0, logged = 0;
  while (logged < tasks.size()) {
    while (pool.has_room() && submitted < tasks.size() && submitted - logged < ahead) {
      size_t first = submitted;
      size_t end = std::min(tasks.size(), first + BATCH);
      submitted = end;
      pool.submit([&tasks, &ready, first, end]() -> job_completion {
        batch_messages batch;
        for (size_t index = first; index < end; ++index)
          batch.push_back(write_rewritten(rewrite_document(tasks[index]), true));
        return [&ready, first, batch = std::move(batch)]() mutable { ready.emplace(first, std::move(batch)); };
      });
    }
    pool.finish_one();
    logged = log_ready(ready, logged);
  }
}
