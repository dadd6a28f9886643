// Link conversion with several jobs.
#pragma once

#include <vector>

#include "html/convert.h"

// A conversion_runner for opt.jobs workers: the documents are converted on
// the workers, a few ahead of the messages, and their messages logged here
// in the order of the tasks, so that the log reads as with one job.
void convert_at_once(const std::vector<conversion_task> &tasks);
