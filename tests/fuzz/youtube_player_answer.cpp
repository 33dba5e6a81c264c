// Player answers of the video site through youtube_transcript_fetcher's reader: a read either
// gives the playability (its stand-in where it is no string), title and tracks or fails with
// PlayerAnswerInvalid; a picked track is one of the tracks, and every caption URL asks for the
// json3 format exactly once, at its end. The same bytes as a video reference give a valid id
// or none.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "agent/tools/web/youtube_transcript_fetcher.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace yt = zarvo_backend::agent::tools::youtube_transcript_fetcher;

using zarvo_fuzz::check;

std::size_t format_requests(std::string_view url) {
  const std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return 0;
  std::size_t count = 0;
  std::string_view query = url.substr(mark + 1);
  while (true) {
    const std::size_t end = query.find('&');
    if (query.substr(0, end).starts_with("fmt=")) ++count;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto id = yt::video_id_from(body, {})) check(yt::is_video_id(*id), "an id that is not one");
  yt::PlayerAnswer answer;
  try {
    answer = yt::read_player_answer(body);
  } catch (const yt::PlayerAnswerInvalid&) {
    return 0;
  }
  // The same text read plainly: a member that is no string has its stand-in.
  const boost::json::value plain = boost::json::parse(body);
  boost::system::error_code ec;
  const auto* status = plain.find_pointer("/playabilityStatus/status", ec);
  if (status && status->is_string()) {
    check(answer.status == status->get_string(), "another status");
  } else {
    check(answer.status == "UNKNOWN", "no stand-in status");
  }
  if (answer.tracks.empty()) return 0;
  // The first track's code as the request, then its base language, then none.
  const std::string code = answer.tracks.front().language_code;
  for (const auto& language :
       {std::optional<std::string>(code), std::optional<std::string>(code.substr(0, 2)),
        std::optional<std::string>("zz-ZZ"), std::optional<std::string>()}) {
    const auto picked = yt::pick_track(answer.tracks, language);
    check(picked.index < answer.tracks.size(), "a track out of range");
    if (language && answer.tracks[picked.index].language_code == *language)
      check(!picked.note, "a needless note");
  }
  for (const auto& track : answer.tracks) {
    if (!track.base_url) continue;
    const std::string url = yt::ensure_fmt_json3(*track.base_url);
    check(url.ends_with("fmt=json3"), "json3 is not asked for last");
    check(format_requests(url) == 1, "not exactly one format request");
  }
  return 0;
}
