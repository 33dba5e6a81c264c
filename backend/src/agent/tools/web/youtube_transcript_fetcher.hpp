#pragma once
// The agent tool "youtube_transcript_fetcher": a video's title and caption text. The video
// site's player endpoint is asked for the video's player data as the site's iOS app would
// ask; one caption track is picked (the requested language, else the first creator-made
// track), fetched in the json3 format and flattened into lines, optionally timestamped, cut
// to a character budget. The player URL, every caption URL and every redirect target pass the
// outbound screen; the player answer and the captions are read up to 16 MiB each.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/web/web_settings.hpp"

namespace zarvo_backend::agent::tools::youtube_transcript_fetcher {

inline constexpr std::uint64_t kDefaultMaxChars = 200000;
inline constexpr std::uint64_t kLeastMaxChars = 1024;
inline constexpr std::uint64_t kGreatestMaxChars = 500000;
// The most of the player answer, and of a caption document, that is read.
inline constexpr std::size_t kAnswerCap = 16 * 1024 * 1024;
inline constexpr int kRedirectLimit = 5;

class YoutubeTranscriptFetcherTool final : public tool::AgentTool {
 public:
  YoutubeTranscriptFetcherTool();
  explicit YoutubeTranscriptFetcherTool(web::WebToolSettings settings);
  std::string_view name() const override { return "youtube_transcript_fetcher"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Web; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  std::string summarize(std::string_view body) const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;

 private:
  web::WebToolSettings settings_;
  platform::http_client::Client client_;
};

// Exactly 11 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_video_id(std::string_view text);

// The video id of a bare id (surrounding white space dropped) or of a link on the site: the
// short link's first path segment; on the main domain (any name ending with it) or the
// no-cookie domain the first `v` query parameter that is an id, else the second path segment
// after "v", "live", "embed" or "shorts". None for anything else.
std::optional<std::string> video_id_from(std::string_view text, const web::YoutubeSite& site);

struct CaptionTrack {
  std::string language_code;  // empty when the answer has none
  std::string kind;           // "asr": recognised from speech
  std::optional<std::string> base_url;
};

// What the tool reads of the player answer; absent members have their stand-ins.
struct PlayerAnswer {
  std::string status = "UNKNOWN";
  std::string reason = "(no reason given)";
  std::string title = "(unknown title)";
  // Empty when the answer lists none (or no array).
  std::vector<CaptionTrack> tracks;
};

// The player answer is not JSON; the text is the reader's description.
class PlayerAnswerInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the playability, the title and the caption tracks. Throws PlayerAnswerInvalid.
PlayerAnswer read_player_answer(std::string_view body);

struct PickedTrack {
  std::size_t index = 0;
  // Set only when the requested language was not found.
  std::optional<std::string> note;
};

// With a language: the exact code, else the first track of the same base language (the code
// up to its first '-'), else the first track with a note. Without one: the first track not
// "asr", else the first. `tracks` must not be empty.
PickedTrack pick_track(const std::vector<CaptionTrack>& tracks, const std::optional<std::string>& language);

// The caption URL asking for the json3 format: earlier `fmt=` pieces of the query dropped,
// "fmt=json3" last, the other pieces in their order.
std::string ensure_fmt_json3(std::string_view url);

struct Truncated {
  std::string text;
  std::uint64_t cut = 0;  // characters dropped
};
// The first `max_chars` characters (code points) of UTF-8 `text`.
Truncated truncate_to(std::string_view text, std::uint64_t max_chars);

// The caption document is unusable; the text follows "failed to parse captions: ".
class CaptionsInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The json3 document's events as lines: the `utf8` texts of an event's segments joined, line
// feeds turned into spaces, trimmed; events without text dropped; each line prefixed with
// "[HH:MM:SS] " when `timestamps` is set. Trailing white space of the whole is dropped.
// Throws CaptionsInvalid ("invalid JSON: …", "caption response has no 'events' array").
std::string flatten_json3(std::string_view body, bool timestamps);

// "[HH:MM:SS]" of a start time in milliseconds; hours past 99 keep their digits.
std::string timestamp_of(std::uint64_t start_ms);

}  // namespace zarvo_backend::agent::tools::youtube_transcript_fetcher
