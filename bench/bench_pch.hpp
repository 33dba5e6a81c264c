#pragma once
// Precompiled for zarvo_bench: Google Benchmark, Boost.JSON's value types and serializer, fmt
// and the standard headers most benchmarks use (the test programs' list, less GoogleTest).
// Only third-party and standard headers belong here.

#include <benchmark/benchmark.h>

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
