#include "core/run_state.h"

run_state current_run;
