// For targets whose parser reads a file: the fuzzer's input as a file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The name of a file holding exactly data[0, size): one memory file per
// process, rewritten for every input, so that no run leaves files behind.
// Empty when the file cannot be written.
inline std::string fuzz_input_file(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("fuzz-input", 0);
  static const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return "";
  return name;
}
