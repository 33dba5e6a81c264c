#pragma once
// Precompiled for every test program: GoogleTest, Boost.JSON (whole: nearly every group of
// test files includes it), fmt and the standard headers most tests use. Parsing these took most
// of a test file's compile time; only third-party and standard headers belong here, so a
// change to the system's own headers rebuilds no more than it did before.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json.hpp>
