#pragma once
// The context a message brings into its conversation before the turn: pinned files and
// folders, an invoked skill, protocol, row or entity type, file template and workflow, invoked
// code symbols, attached retrieval chunks, and the outcome of approved file changes and shell
// commands. Each enters the in-memory conversation as a synthetic tool call (an assistant
// tool_use and the user's tool_result with the same id) or as a user note, with iteration 0
// and no stored id; nothing is written to the database. A failure logs one warning and skips
// that injection (or that entry); none fails the message.

#include <optional>
#include <string>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend::agent::types {
struct ConversationState;
}

namespace zarvo_backend::agent::turns {

struct SendMessageRequest;
struct InvokedSymbol;
using types::ConversationState;

// A pinned file larger than this is not read; a zero byte within the first kBinaryProbeBytes
// marks it as binary.
inline constexpr std::uint64_t kMaxPinnedFileBytes = 262144;
inline constexpr std::size_t kBinaryProbeBytes = 4096;
// Entries of a pinned folder's listing.
inline constexpr std::uint32_t kPinnedDirectoryEntries = 500;
// The longest source text of an invoked symbol.
inline constexpr std::size_t kMaxSymbolSourceBytes = 24576;

// The protocol sessions as a message starts one.
class ProtocolStarter {
 public:
  virtual ~ProtocolStarter() = default;
  // Opens a protocol session of `name` for the conversation and returns its first turn as the
  // text for the model. Throws AppError: bad request for a protocol already active ("… is
  // already active in this conversation. …"), an unknown name or one without steps.
  virtual std::string start(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& conversation_id, const std::string& name) const = 0;
  // The reminder of the conversation's active protocol; none when it has none.
  virtual std::optional<std::string> active_reminder(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                     const platform::Uuid& conversation_id) const = 0;
};

void inject_pinned_files(ConversationState& state, const std::vector<std::string>& read_roots,
                         const std::vector<std::string>& paths);
void inject_pinned_directories(ConversationState& state, const std::vector<std::string>& read_roots,
                               const std::vector<std::string>& paths);
// `position` numbers the synthetic id ("symbol_inv_<position>"). Files over the read cap of
// the file tools are not read.
void inject_invoked_symbol(ConversationState& state, const std::vector<std::string>& read_roots,
                           const InvokedSymbol& symbol, std::size_t position);
void inject_invoked_skill(ConversationState& state, platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const std::string& name);
void inject_invoked_protocol(ConversationState& state, platform::pg::Pool& pool,
                             const platform::Uuid& user_id, const std::string& name,
                             const ProtocolStarter& protocols);
void inject_invoked_row(ConversationState& state, platform::pg::Pool& pool, const platform::Uuid& user_id,
                        const platform::Uuid& row_id);
void inject_invoked_entity_type(ConversationState& state, platform::pg::Pool& pool,
                                const platform::Uuid& user_id, const platform::Uuid& entity_type_id);
void inject_invoked_file_template(ConversationState& state, platform::pg::Pool& pool,
                                  const platform::Uuid& user_id, const platform::Uuid& template_id);
void inject_invoked_workflow(ConversationState& state, platform::pg::Pool& pool,
                             const platform::Uuid& user_id, const platform::Uuid& workflow_id);
// The chunks are numbered on from those attached earlier in the conversation.
void inject_attach_context(ConversationState& state, platform::pg::Pool& pool, const platform::Uuid& user_id,
                           const std::vector<platform::Uuid>& chunk_ids);
void inject_resolved_changes(ConversationState& state, platform::pg::Pool& pool,
                             const platform::Uuid& user_id, const std::vector<platform::Uuid>& change_ids);
void inject_resolved_commands(ConversationState& state, platform::pg::Pool& pool,
                              const platform::Uuid& user_id, const std::vector<platform::Uuid>& approval_ids);

// Every injection the message asks for, in order: pinned files, pinned folders, the skill, the
// protocol, the row (else the entity type), the file template, the workflow, the symbols, the
// chunks, the resolved changes, the resolved commands.
void inject_message_context(ConversationState& state, platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const SendMessageRequest& message, const std::vector<std::string>& read_roots,
                            const ProtocolStarter& protocols);

}  // namespace zarvo_backend::agent::turns
