#include "app/conversion.h"

#include <cstddef>
#include <map>
#include <utility>

#include "app/jobs.h"
#include "core/options.h"

namespace {

// Logs the messages of the documents that are next in order and converted;
// returns the index of the first one still missing.
size_t log_ready(std::map<size_t, conversion_messages> &ready, size_t next) {
  for (auto found = ready.find(next); found != ready.end(); found = ready.find(next)) {
    log_conversion(found->second);
    ready.erase(found);
    ++next;
  }
  return next;
}

}  // namespace

void convert_at_once(const std::vector<conversion_task> &tasks) {
  job_pool pool(opt.jobs);
  // The messages of converted documents wait here for those before them;
  // the documents converted ahead of the messages are bounded, and so is
  // the memory their messages hold.
  const size_t ahead = 4 * static_cast<size_t>(opt.jobs);
  std::map<size_t, conversion_messages> ready;
  size_t submitted = 0, logged = 0;
  while (logged < tasks.size()) {
    while (pool.has_room() && submitted < tasks.size() && submitted - logged < ahead) {
      size_t index = submitted++;
      pool.submit([&tasks, &ready, index]() -> job_completion {
        conversion_messages messages = write_rewritten(rewrite_document(tasks[index]), true);
        return [&ready, index, messages = std::move(messages)]() mutable {
          ready.emplace(index, std::move(messages));
        };
      });
    }
    pool.finish_one();
    logged = log_ready(ready, logged);
  }
}
