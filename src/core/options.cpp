#include "core/options.h"

// Set once, first thing in the driver; read by every start-up diagnostic.
std::string exec_name = "tuvo";
