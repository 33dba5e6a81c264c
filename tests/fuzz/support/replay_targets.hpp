#pragma once
// The fuzz targets compiled into the replay program, by name.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo_fuzz {

struct ReplayTarget {
  const char* name;
  int (*one_input)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

std::span<const ReplayTarget> replay_targets();

}  // namespace zarvo_fuzz
