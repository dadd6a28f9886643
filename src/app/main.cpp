#include <new>

#include "app/driver.h"
#include "core/strings.h"

int main(int argc, char **argv) {
  // operator new reports exhaustion itself; this catches what a library
  // throws on its own, so that no allocation failure ends the run unreported.
  try {
    return tuvo_main(argc, argv);
  } catch (const std::bad_alloc &) {
    memfatal("new");
  }
}
