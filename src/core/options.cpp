#include "core/options.h"

options opt;
std::string exec_name = "tuvo";
