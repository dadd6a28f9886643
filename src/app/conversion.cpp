#include "app/conversion.h"

#include <cstddef>
#include <map>
#include <utility>

#include "app/jobs.h"
#include "core/log.h"
#include "core/options.h"

namespace {

// Writes the documents that are next in order and rewritten; returns the
// index of the first one still missing.
size_t write_ready(std::map<size_t, rewritten_document> &ready, size_t next) {
  for (auto found = ready.find(next); found != ready.end(); found = ready.find(next)) {
    {
      // A worker's messages must not land inside the "Converting" line.
      log_hold messages(true);
      write_rewritten(found->second);
    }
    ready.erase(found);
    ++next;
  }
  return next;
}

}  // namespace

void rewrite_at_once(const std::vector<conversion_task> &tasks) {
  job_pool pool(opt.jobs);
  // Rewritten documents wait here for those before them; the documents read
  // ahead of the writing are bounded, and so is the memory they hold.
  const size_t ahead = 2 * static_cast<size_t>(opt.jobs);
  std::map<size_t, rewritten_document> ready;
  size_t submitted = 0, written = 0;
  while (written < tasks.size()) {
    while (pool.has_room() && submitted < tasks.size() && submitted - written < ahead) {
      size_t index = submitted++;
      pool.submit([&tasks, &ready, index]() -> job_completion {
        rewritten_document page = rewrite_document(tasks[index]);
        return [&ready, index, page = std::move(page)]() mutable { ready.emplace(index, std::move(page)); };
      });
    }
    pool.finish_one();
    written = write_ready(ready, written);
  }
}
