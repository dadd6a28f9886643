// Link conversion with several jobs.
#pragma once

#include <vector>

#include "html/convert.h"

// A conversion_runner for opt.jobs workers: the documents are rewritten in
// memory on the workers, a few ahead of the writing, and written here in
// the order of the tasks, so that the files and the messages come out as
// with one job.
void rewrite_at_once(const std::vector<conversion_task> &tasks);
