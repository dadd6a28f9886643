#include "core/run_state.h"

run_state current_run;
std::mutex current_run_lock;
