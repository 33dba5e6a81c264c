#pragma once
// The help pages stored in the executable: every file of the help folder by its path relative
// to that folder ("agent/overview.md"), generated at build time.

#include <span>
#include <string_view>

namespace zarvo_backend::agent::tools::docs {

struct EmbeddedDoc {
  std::string_view path;
  std::string_view bytes;
};

std::span<const EmbeddedDoc> embedded_docs();

}  // namespace zarvo_backend::agent::tools::docs
