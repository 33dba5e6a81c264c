#pragma once
// Times as cloud sync writes them: RFC 3339 in UTC with the offset "+00:00".

#include <string>

#include "platform/time.hpp"

namespace zarvo_backend::services::sync_service {

inline std::string sync_time(platform::Timestamp t) {
  std::string text = platform::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace zarvo_backend::services::sync_service
