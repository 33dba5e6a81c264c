#pragma once
// Precompiled for the libraries of the system (platform, backend, desktop shell): Boost.JSON's
// value types, Boost.Describe, fmt and the standard headers nearly every file uses. Only
// third-party and standard headers belong here, so editing one of our headers rebuilds no
// more than the files that include it.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
