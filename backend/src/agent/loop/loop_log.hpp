#pragma once
// What the turn loop's files log alike: the target of token accounting (request sizes,
// usage, budgets, compaction) and the form of a numeric field.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log.hpp"

namespace zarvo_backend::agent::agentic_loop {

inline constexpr std::string_view kTokens = "zarvo_backend::agent::tokens";

// A number as a log field, written without quotes.
inline platform::log::Field num(std::string name, std::uint64_t value) {
  return platform::log::display(std::move(name), std::to_string(value));
}

}  // namespace zarvo_backend::agent::agentic_loop
