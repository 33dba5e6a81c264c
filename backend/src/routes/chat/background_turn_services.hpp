#pragma once
// The shared state a background turn needs, taken from the process's state.

#include "agent/turns/background_turn.hpp"
#include "app_state.hpp"

namespace zarvo_backend::routes::agent {

inline zarvo_backend::agent::turns::BackgroundTurnServices background_turn_services(const AppState& state) {
  return {state.process_gate,         state.abort_handles, state.streams,
          state.background_processes, !state.gateway,      state.browser_sessions};
}

}  // namespace zarvo_backend::routes::agent
