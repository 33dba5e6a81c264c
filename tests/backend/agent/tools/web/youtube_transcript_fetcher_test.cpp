// The agent tool youtube_transcript_fetcher against a fake player endpoint and caption host
// on 127.0.0.1 (allow-listed): the player request, the track choice, the json3 flattening, the
// budget, every failure text and its kind, the screen on caption URLs and their redirects, the
// 16 MiB caps, the time-out and a stop.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "agent/tools/web/youtube_transcript_fetcher.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
namespace yt = zarvo_backend::agent::tools::youtube_transcript_fetcher;
using yt::YoutubeTranscriptFetcherTool;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_test::FakeLlmServer;
using zarvo_test::RecordedRequest;
using zarvo_test::Reply;

// Exactly 11 characters long, the length that the id tests below vary by one in both directions.
constexpr const char* kId = "dQw4w9WgXcQ";

// One caption event: its start and its segments' texts.
struct Event {
  // The start becomes the line's time stamp when one is asked for. The segments are joined without
  // a separator, so a space between words has to be inside a text.
  std::int64_t start_ms;
  std::vector<std::string> segs;
};

// Writes events in the json3 form. The duration is the same 1000 for all events, since the
// expected transcripts depend on the starts and texts alone. An event without texts still gets an
// empty segs array.
std::string json3(const std::vector<Event>& events) {
  bj::array out;
  for (const auto& e : events) {
    bj::array segs;
    for (const auto& s : e.segs) segs.push_back(bj::object{{"utf8", s}});
    out.push_back(bj::object{{"tStartMs", e.start_ms}, {"dDurationMs", 1000}, {"segs", std::move(segs)}});
  }
  return bj::serialize(bj::object{{"wireMagic", "pb3"}, {"events", std::move(out)}});
}

struct Track {
  // Serves both as the track's language code and as the last part of its caption path, so a
  // recorded request tells which track was chosen.
  std::string code;
  std::string kind;  // "" for a creator-made track
};

// A fake of the video site: the player answer lists `tracks`, each with a caption URL on this
// server (path /captions/<code>, with an old format request), answered by `captions`.
class FakeSite {
 public:
  // The responder looks up the current answers at each request, so a test can change them between
  // two calls without touching the server. An answer is repeated until it is replaced, unlike a
  // queue that runs dry.
  FakeSite() {
    server_.set_responder([this](const RecordedRequest& r) -> std::optional<Reply> {
      // The server's threads read the answers while the test's thread may be replacing them.
      std::lock_guard lock(mutex_);
      if (r.target.starts_with("/youtubei/v1/player")) return player_;
      if (r.target.starts_with("/captions/")) return captions_;
      return std::nullopt;
    });
  }
  void tracks(const std::vector<Track>& tracks, std::string title = "Never Gonna") {
    bj::array list;
    for (const auto& t : tracks) {
      // The old format request sits between two other parameters, so that removing it must leave
      // both neighbours and their order intact.
      bj::object o{
          {"languageCode", t.code},
          {"baseUrl", server_.url("/captions/" + t.code + "?v=" + kId + "&fmt=srv3&lang=" + t.code)}};
      // A creator-made track has no `kind` member at all, rather than an empty one.
      if (!t.kind.empty()) o["kind"] = t.kind;
      list.push_back(std::move(o));
    }
    // The new answer is stored through player(), which takes the lock. tracks() must not hold it
    // at this point: std::mutex is not recursive.
    player(Reply::json(200,
                       bj::serialize(bj::object{
                           {"playabilityStatus", {{"status", "OK"}}},
                           {"videoDetails", {{"title", title}}},
                           {"captions", {{"playerCaptionsTracklistRenderer", {{"captionTracks", list}}}}}})));
  }
  void player(Reply r) {
    std::lock_guard lock(mutex_);
    player_ = std::move(r);
  }
  void captions(Reply r) {
    std::lock_guard lock(mutex_);
    captions_ = std::move(r);
  }
  void captions_json3(const std::vector<Event>& events) { captions(Reply::json(200, json3(events))); }
  web::WebToolSettings settings(std::chrono::milliseconds timeout = 20s) const {
    web::WebToolSettings s;
    s.outbound.allow = platform::net::parse_cidr_list("127.0.0.1/32");
    s.youtube.base_url = server_.url();
    s.youtube_timeout = timeout;
    return s;
  }
  FakeLlmServer& server() { return server_; }

 private:
  std::mutex mutex_;  // guards player_, captions_
  // Until a test sets its own answers both endpoints return 500, so forgotten set-up shows up as
  // an HTTP error text.
  Reply player_ = Reply::json(500, "{}");
  Reply captions_ = Reply::json(500, "{}");
  FakeLlmServer server_;  // last: its threads answer from the members above
};

// The result text (success or error form), or the ToolError's display text.
std::string fetch(const YoutubeTranscriptFetcherTool& tool, bj::object args, const ToolContext& ctx = {}) {
  try {
    auto result = tool.call(std::move(args), ctx);
    // The tool reports failures in two ways. An error result returned by call() gets the "[error]
    // " mark here, while a thrown ToolError brings its own prefix, such as "Invalid input: " or
    // "Internal error: ". The tests can thus check the kind together with the text.
    return (result.is_error() ? "[error] " : "") + result.content;
  } catch (const ToolError& e) {
    return e.display();
  }
}

// The lines that come before a transcript, closed by a blank line. It has no place for the
// language note, so the track test builds its text itself.
std::string header(std::string_view language, std::string_view title = "Never Gonna") {
  return "Title: " + std::string(title) + "\nVideo ID: " + kId + "\nLanguage: " + std::string(language) +
         "\n\n";
}

TEST(YoutubeVideoId, EveryLinkFormAndItsRefusals) {
  // Keeps the default site, because the links below use the real host names. Nothing is requested.
  const web::YoutubeSite site;
  // A bare id needs exactly 11 permitted characters once the white space around it is trimmed. In
  // a link, a valid `v` parameter is taken first, otherwise the piece after shorts, embed, live or
  // v; for watch the path gives no id. Empty path pieces are skipped, as in "youtu.be//", and host
  // names ignore case. "%51" decodes to "Q". A link without its scheme is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  dQw4w9WgXcQ \n", kId},
      {"dQw4w9WgXcQx", std::nullopt},  // 12 characters, no scheme
      {"dQw4w9WgXc", std::nullopt},    // 10 characters
      {"dQw4w9WgX!Q", std::nullopt},
      {"https://youtu.be/dQw4w9WgXcQ?t=42&si=x", kId},
      {"https://youtu.be//dQw4w9WgXcQ/extra", kId},
      {"https://youtu.be/", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1", kId},
      {"https://www.youtube.com/watch?feature=x&v=dQw4w9WgXcQ", kId},
      {"HTTPS://M.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", kId},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", kId},
      {"https://www.youtube-nocookie.com/watch?v=dQw4w9WgXcQ", kId},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1", kId},
      {"https://www.youtube.com/watch?v=dQw4w9WgXc%51", kId},  // decoded
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ", kId},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ", kId},
      {"https://www.youtube.com/live/dQw4w9WgXcQ?feature=share", kId},
      {"https://www.youtube.com/v/dQw4w9WgXcQ", kId},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ?v=bad", kId},  // a `v` that is no id
      {"https://www.youtube.com/watch?v=tooshort", std::nullopt},
      {"https://www.youtube.com/watch/dQw4w9WgXcQ", std::nullopt},
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", kId},  // a plain ends-with test
      {"https://vimeo.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"mailto:a@youtube.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(yt::video_id_from(text, site), expected);
  }
}

TEST(YoutubeTranscriptTool, TheArgumentRefusalsHaveTheirTexts) {
  // Default settings are enough here, since these refusals come before a request is made.
  YoutubeTranscriptFetcherTool tool{web::WebToolSettings{}};
  const std::string expected_tail =
      ". Expected a URL like https://www.youtube.com/watch?v=… or an 11-character ID.";
  // A missing argument and one of the wrong type have the same text.
  EXPECT_EQ(fetch(tool, {}), "Invalid input: missing 'video'");
  EXPECT_EQ(fetch(tool, {{"video", 12}}), "Invalid input: missing 'video'");
  EXPECT_EQ(
      fetch(tool, {{"video", "https://vimeo.com/1"}}),
      "Invalid input: couldn't extract a YouTube video ID from \"https://vimeo.com/1\"" + expected_tail);
  // The input is quoted as it came, with its leading space, and its quotes and line break are
  // escaped, so the message stays on one line.
  EXPECT_EQ(fetch(tool, {{"video", " say \"hi\"\n"}}),
            "Invalid input: couldn't extract a YouTube video ID from \" say \\\"hi\\\"\\n\"" + expected_tail);
}

TEST(YoutubeTranscriptTool, PlayerRequestCaptionRequestAndTheTranscript) {
  FakeSite site;
  // No language is asked for in this test and both tracks are creator-made, so the first one, en,
  // is used.
  site.tracks({{"en", ""}, {"fr", ""}});
  // The starts are chosen for the time stamps: 3723004 ms is 3723 s, or 1 h 2 min 3 s with the 4
  // ms dropped, giving 01:02:03. 360000000 ms is exactly 100 h, so the hours grow to three digits
  // instead of wrapping. The texts show that a line break inside a segment becomes a space and
  // that the ends of a line are trimmed.
  site.captions_json3({{0, {"Never gonna ", "give you up"}},
                       {3723004, {"line one\nline two"}},
                       {360000000, {"  spaced  "}},
                       {5000, {" \n "}},  // white space only: no line
                       {6000, {}}});
  YoutubeTranscriptFetcherTool tool(site.settings());
  EXPECT_EQ(fetch(tool, {{"video", std::string("https://youtu.be/") + kId}}),
            header("en") + "Never gonna give you up\nline one line two\nspaced");
  EXPECT_EQ(
      fetch(tool, {{"video", kId}, {"include_timestamps", true}}),
      header("en") + "[00:00:00] Never gonna give you up\n[01:02:03] line one line two\n[100:00:00] spaced");
  // The string "yes" is not a boolean, so it neither fails the call nor switches the time stamps
  // on.
  EXPECT_EQ(fetch(tool, {{"video", kId}, {"include_timestamps", "yes"}}),
            header("en") + "Never gonna give you up\nline one line two\nspaced");

  auto seen = site.server().requests();
  // Three calls with two requests apiece, a player POST and then a caption GET. The repeats for
  // the same video show that no answer is cached.
  ASSERT_EQ(seen.size(), 6u);
  const RecordedRequest& player = seen[0];
  EXPECT_EQ(player.method, "POST");
  EXPECT_EQ(player.target, "/youtubei/v1/player?prettyPrint=false");
  EXPECT_EQ(player.header("content-type"), "application/json");
  // The version in the next header must agree with clientVersion in the body below; a change to
  // one needs the same change in the other.
  EXPECT_EQ(player.header("x-youtube-client-name"), "5");
  EXPECT_EQ(player.header("x-youtube-client-version"), "20.10.4");
  EXPECT_EQ(player.header("user-agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  // The body is compared as text, so the members have to stay in this alphabetical order.
  EXPECT_EQ(
      player.body,
      R"({"context":{"client":{"clientName":"IOS","clientVersion":"20.10.4","deviceMake":"Apple",)"
      R"("deviceModel":"iPhone16,2","gl":"US","hl":"en","osName":"iPhone","osVersion":"18.1.0.22B83"}},)"
      R"("videoId":"dQw4w9WgXcQ"})");
  const RecordedRequest& captions = seen[1];
  EXPECT_EQ(captions.method, "GET");
  // The old format request is dropped, json3 asked for last, the other pieces kept in order.
  EXPECT_EQ(captions.target, std::string("/captions/en?v=") + kId + "&lang=en&fmt=json3");
  // Both requests present the same user agent, but the client name header belongs to the player
  // request and must not be sent with the caption request.
  EXPECT_EQ(captions.header("user-agent"), player.header("user-agent"));
  EXPECT_FALSE(captions.header("x-youtube-client-name"));
}

// The choice goes through an exact match of the code, then a match of the base language, then the
// track used when no language is given.
TEST(YoutubeTranscriptTool, TheTrackFollowsTheRequestedLanguage) {
  struct Case {
    std::vector<Track> tracks;
    std::optional<std::string> language;
    std::string chosen;
    std::string note;
  };
  // "en" finds "en-US" and "pt-BR" finds "pt" by their base, without a note. Codes are compared
  // with case, so "EN" doesn't satisfy "en" and is reached as the fallback, with a note. An empty
  // string counts as a request that can't be met, unlike an absent argument. With no request, a
  // creator-made track goes before an automatic one ("asr"); if there are only automatic ones, the
  // first is taken.
  const Case cases[] = {
      {{{"fr", ""}, {"en-US", ""}}, "en", "en-US", ""},
      {{{"en", ""}, {"pt", ""}}, "pt-BR", "pt", ""},
      {{{"en-GB", ""}, {"en", ""}}, "en", "en", ""},  // exact before base
      {{{"EN", ""}, {"fr", ""}},
       "en",
       "EN",
       "Note: requested language \"en\" unavailable; using \"EN\" instead\n"},  // case-sensitive
      {{{"en", ""}, {"fr", ""}},
       "de",
       "en",
       "Note: requested language \"de\" unavailable; using \"en\" instead\n"},
      {{{"en", ""}, {"fr", ""}},
       "",
       "en",
       "Note: requested language \"\" unavailable; using \"en\" instead\n"},
      {{{"en", "asr"}, {"de", ""}}, std::nullopt, "de", ""},
      {{{"en", "asr"}, {"de", "asr"}}, std::nullopt, "en", ""},
  };
  FakeSite site;
  site.captions_json3({{0, {"text"}}});
  YoutubeTranscriptFetcherTool tool(site.settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + " " + c.language.value_or("(none)"));
    // Replaces the player's answer for this row; the caption answer set above serves every row.
    site.tracks(c.tracks);
    bj::object args{{"video", kId}};
    // The argument is left out when the row has no language, because an empty string would be a
    // request of its own and add a note.
    if (c.language) args["language"] = *c.language;
    const std::string out = fetch(tool, std::move(args));
    // The note ends with its own line break, so the blank line before the transcript is there with
    // or without it.
    EXPECT_EQ(out, "Title: Never Gonna\nVideo ID: " + std::string(kId) + "\nLanguage: " + c.chosen + "\n" +
                       c.note + "\ntext");
    // The last request is the caption request. The "?" in the expected start matters: without it
    // "/captions/en" would also match a request for "en-US".
    EXPECT_TRUE(site.server().requests().back().target.starts_with("/captions/" + c.chosen + "?"));
  }
}

TEST(YoutubeTranscriptTool, TheFormatRequestIsRewritten) {
  // Each `fmt` piece is dropped wherever it stands, and the new one goes last. The remaining text
  // is left alone: the empty piece in "a=1&&b=2" survives, "format" is not mistaken for "fmt", and
  // a second "?" is part of a value. No stray "&" follows a "?" whose pieces are gone.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/t", "https://h/t?fmt=json3"},
      {"https://h/t?", "https://h/t?fmt=json3"},
      {"https://h/t?fmt=srv3", "https://h/t?fmt=json3"},
      {"https://h/t?a=1&fmt=vtt&b=2&fmt=srv1", "https://h/t?a=1&b=2&fmt=json3"},
      {"https://h/t?a=1&&b=2", "https://h/t?a=1&&b=2&fmt=json3"},
      {"https://h/t?format=x", "https://h/t?format=x&fmt=json3"},
      {"https://h/t?a=1?b", "https://h/t?a=1?b&fmt=json3"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(yt::ensure_fmt_json3(in), out) << in;
}

TEST(YoutubeTranscriptTool, TheBudgetCutsCharactersWithItsNotice) {
  FakeSite site;
  site.tracks({{"en", ""}});
  // 2000 two-byte characters on one line.
  std::string long_line;
  // The line is 4000 bytes but 2000 characters, so a budget counted in bytes would give other
  // results in each of the cases that cut it.
  for (int i = 0; i < 2000; ++i) long_line += "\xC3\xA9";
  site.captions_json3({{0, {long_line}}});
  YoutubeTranscriptFetcherTool tool(site.settings());
  const std::string notice_tail =
      " characters truncated. Re-fetch with a larger `max_chars` if you need more.";
  // The first 1024 characters take 2048 bytes. 2000 minus 1024 leaves the 976 characters named in
  // the notice.
  std::string first_1024;
  for (int i = 0; i < 1024; ++i) first_1024 += "\xC3\xA9";
  // 10 is raised to 1024.
  EXPECT_EQ(fetch(tool, {{"video", kId}, {"max_chars", 10}}),
            header("en") + first_1024 + "\n\n... 976" + notice_tail);
  // Exactly the budget: no notice; one more: 1 cut.
  EXPECT_EQ(fetch(tool, {{"video", kId}, {"max_chars", 2000}}), header("en") + long_line);
  // 1999 characters are 3998 bytes, so the cut falls between two characters and not inside one.
  EXPECT_EQ(fetch(tool, {{"video", kId}, {"max_chars", 1999}}),
            header("en") + long_line.substr(0, 3998) + "\n\n... 1" + notice_tail);
  // A string, a fraction and a negative number keep the default; a huge one is lowered.
  for (bj::value v : {bj::value("5000"), bj::value(1500.5), bj::value(-3), bj::value(10000000)})
    EXPECT_EQ(fetch(tool, {{"video", kId}, {"max_chars", v}}), header("en") + long_line) << bj::serialize(v);
  // A text exactly as long as the budget has nothing cut. Cutting starts with the first character
  // beyond it, as the next check shows.
  EXPECT_EQ(yt::truncate_to("abc", 3).cut, 0u);
  EXPECT_EQ(yt::truncate_to("abcd", 3).text, "abc");
}

TEST(YoutubeTranscriptTool, FailuresHaveTheirTextsAndKinds) {
  FakeSite site;
  YoutubeTranscriptFetcherTool tool(site.settings());
  const bj::object args{{"video", kId}};
  const std::string id = kId;
  // A row replaces the player's answer, the caption answer or neither. An expected text ending in
  // ": " stands for a beginning, the others for the whole text.
  struct Case {
    std::optional<Reply> player;  // none: two tracks, en and fr
    std::optional<Reply> captions;
    std::string expected;
  };
  // The title contains quotes. The message about missing captions shows them unescaped, while the
  // refusal's reason in the table has its quotes escaped.
  const std::string ok_player_none =
      R"({"playabilityStatus":{"status":"OK"},"videoDetails":{"title":"Quiet \"one\""},"captions":{}})";
  // The prefix separates two kinds of failure. An HTTP error, a refused video, missing captions,
  // an empty body or an empty transcript gives an error result. An answer whose shape can't be
  // used (broken JSON, a track without baseUrl, no events array) is thrown as an internal error. A
  // body of white space is treated as empty before it is parsed, or it would count as invalid
  // JSON. Segments without text and events without segments are passed over.
  const Case cases[] = {
      {Reply::json(403, "{}"), std::nullopt,
       "[error] InnerTube returned HTTP 403 for video " + id +
           ". The video may be private, deleted, or region-blocked."},
      {Reply::json(200, "<html>"), std::nullopt, "Internal error: InnerTube returned invalid JSON: "},
      {Reply::json(
           200, R"({"playabilityStatus":{"status":"LOGIN_REQUIRED","reason":"Sign in to confirm \"age\""}})"),
       std::nullopt,
       "[error] YouTube refused to return player data for " + id +
           ": status=LOGIN_REQUIRED, reason=\"Sign in to confirm \\\"age\\\"\". The video may be private, "
           "age-restricted, region-blocked, or removed."},
      {Reply::json(200, R"({"videoDetails":{}})"), std::nullopt,
       "[error] YouTube refused to return player data for " + id +
           ": status=UNKNOWN, reason=\"(no reason given)\". The video may be private, age-restricted, "
           "region-blocked, or removed."},
      {Reply::json(200, ok_player_none), std::nullopt,
       "[error] Video " + id +
           " (\"Quiet \"one\"\") has no captions available. The video must have either creator-uploaded or "
           "auto-generated subtitles."},
      {Reply::json(200,
                   R"({"playabilityStatus":{"status":"OK"},"captions":{"playerCaptionsTracklistRenderer":)"
                   R"({"captionTracks":[{"languageCode":"en"}]}}})"),
       std::nullopt, "Internal error: selected caption track has no baseUrl"},
      {std::nullopt, Reply::json(200, " \n\t"),
       "[error] Caption endpoint for video " + id +
           " (\"Never Gonna\") returned an empty body. YouTube is likely blocking the anonymous caption "
           "fetch for "
           "this track — the InnerTube client identity used here may need to be refreshed against the "
           "current "
           "yt-dlp defaults."},
      {std::nullopt, Reply::json(200, "WEBVTT"), "Internal error: failed to parse captions: invalid JSON: "},
      {std::nullopt, Reply::json(200, R"({"events":{}})"),
       "Internal error: failed to parse captions: caption response has no 'events' array"},
      {std::nullopt, Reply::json(200, R"([1])"),
       "Internal error: failed to parse captions: caption response has no 'events' array"},
      {std::nullopt, Reply::json(200, R"({"events":[{"segs":[{"utf8":" "},{"x":1}]},{"tStartMs":1}]})"),
       "[error] Caption track for " + id + " returned no text (empty transcript)."},
      {std::nullopt, Reply::json(404, "gone"), "[error] Caption endpoint returned HTTP 404 for video " + id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.player) {
      // The row's own player answer ends the call before captions are fetched, so it doesn't
      // matter which caption answer is still set.
      site.player(*c.player);
    } else {
      // Puts back a good player answer, which the earlier rows replaced, so that the call gets as
      // far as the caption request.
      site.tracks({{"en", ""}, {"fr", ""}});
    }
    if (c.captions) site.captions(*c.captions);
    const std::string out = fetch(tool, args);
    // The JSON reader's own description follows the colon. Its wording belongs to the library, so
    // the test asks merely that there is some.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(out.starts_with(c.expected)) << out;
      EXPECT_GT(out.size(), c.expected.size()) << "the reader's description follows";
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(YoutubeTranscriptTool, ARefusedCaptionAddressIsNeverRequested) {
  FakeSite site;
  // A second loopback address gives a server that can really be reached but that the /32
  // allow-list doesn't cover. Its fallback is a valid transcript, so a request that got through
  // would show "leaked" in the result as well as in the recorded requests.
  FakeLlmServer elsewhere({.address = "127.0.0.2"});  // not in the allow-list
  elsewhere.set_fallback(Reply::json(200, json3({{0, {"leaked"}}})));
  YoutubeTranscriptFetcherTool tool(site.settings());
  // Builds a good player answer with one track whose caption URL the test chooses. The URL comes
  // from the answer and not from the caller, so it has to be screened like any other address.
  const auto player_with = [](const std::string& base_url) {
    return Reply::json(
        200, bj::serialize(bj::object{
                 {"playabilityStatus", {{"status", "OK"}}},
                 {"captions",
                  {{"playerCaptionsTracklistRenderer",
                    {{"captionTracks", bj::array{{{"languageCode", "en"}, {"baseUrl", base_url}}}}}}}}}));
  };
  site.player(player_with(elsewhere.url("/captions")));
  EXPECT_EQ(fetch(tool, {{"video", kId}}),
            "Invalid input: requests to private/internal IP 127.0.0.2 are not allowed");
  // A link-local address: it too is refused before a connection is tried, so no server is needed
  // for this case.
  site.player(player_with("http://169.254.169.254/latest/meta-data"));
  EXPECT_EQ(fetch(tool, {{"video", kId}}),
            "Invalid input: requests to private/internal IP 169.254.169.254 are not allowed");
  // The scheme is checked as well, because the player's answer could name something other than a
  // web address.
  site.player(player_with("file:///etc/passwd"));
  EXPECT_EQ(fetch(tool, {{"video", kId}}),
            "Invalid input: unsupported scheme 'file'. Only http and https are allowed");
  // An allowed caption address that redirects to a refused one: the hop is screened too.
  site.player(player_with(site.server().url("/captions/en")));
  // The first hop is allowed and answered, so the refusal must come from a check of the Location
  // target. It arrives as an error result of the fetch, whereas a refused first address is thrown
  // as invalid input.
  site.captions(Reply::text(302, "").header("Location", elsewhere.url("/captions?fmt=json3")));
  const std::string redirected = fetch(tool, {{"video", kId}});
  // The comparison stops at the port, which differs between runs.
  EXPECT_TRUE(redirected.starts_with("[error] Caption fetch failed: redirect to http://127.0.0.2:"))
      << redirected;
  // Covers both ways of reaching the second server, the direct caption URL and the redirect.
  EXPECT_TRUE(elsewhere.requests().empty());
  // The player endpoint itself passes the screen: without the allow-list it is refused.
  web::WebToolSettings strict = site.settings();
  strict.outbound.allow.clear();
  // An unchanged count after the call proves that the refusal came before the request was sent.
  const std::size_t before = site.server().requests().size();
  EXPECT_EQ(fetch(YoutubeTranscriptFetcherTool(strict), {{"video", kId}}),
            "Invalid input: requests to private/internal IP 127.0.0.1 are not allowed");
  EXPECT_EQ(site.server().requests().size(), before);
}

TEST(YoutubeTranscriptTool, AnswersOverSixteenMebibytesAreRefused) {
  FakeSite site;
  YoutubeTranscriptFetcherTool tool(site.settings());
  const std::size_t cap = yt::kAnswerCap;
  // One byte over the cap. The size of this answer is declared, so the message can give the exact
  // number, 16777217.
  site.player(Reply::json(200, std::string(cap + 1, ' ')));
  EXPECT_EQ(fetch(tool, {{"video", kId}}),
            "[error] The InnerTube answer is 16777217 bytes, over the 16777216-byte cap");
  site.tracks({{"en", ""}});
  // No declared length: the transfer ends at the first byte past the cap.
  site.captions(Reply::sse(std::vector<std::string>(257, std::string(65536, ' '))));
  // 256 pieces of 65536 bytes are exactly 16777216, so the 257th goes past the cap. The total
  // isn't known in advance, hence "more than" in place of a number.
  EXPECT_EQ(fetch(tool, {{"video", kId}}),
            "[error] The caption track is more than 16777216 bytes, over the 16777216-byte cap");
}

TEST(YoutubeTranscriptTool, AStalledPlayerEndsWithTheTimeOutAndAStopEndsTheWait) {
  FakeSite site;
  // The server takes the request and never answers, so nothing but the time-out or a stop can end
  // the wait.
  site.player(Reply::silence());
  // The 300 ms limit appears in the message as 0.3s, so the text follows the setting and isn't
  // fixed.
  EXPECT_EQ(fetch(YoutubeTranscriptFetcherTool(site.settings(300ms)), {{"video", kId}}),
            "[error] InnerTube request timed out after 0.3s");
  // With the product's 20 s the turn's stop ends the wait.
  std::stop_source stop;
  ToolContext ctx;
  ctx.stop = stop.get_token();
  // The time-out case above already made the first request, so waiting for two means that the
  // second call is in progress when the stop comes. The wait gives up after 5 seconds, well before
  // the 20-second time-out could end the call instead.
  std::jthread stopper([&] {
    site.server().wait_for_requests(2, 5s);
    stop.request_stop();
  });
  const std::string out = fetch(YoutubeTranscriptFetcherTool(site.settings()), {{"video", kId}}, ctx);
  // The stop has a different text from "timed out after", which shows which of the two ended the
  // wait.
  EXPECT_TRUE(out.starts_with("[error] InnerTube fetch failed: ")) << out;
  // A stalled caption host is bounded the same way.
  site.tracks({{"en", ""}});
  site.captions(Reply::silence());
  const std::string captions = fetch(YoutubeTranscriptFetcherTool(site.settings(300ms)), {{"video", kId}});
  EXPECT_TRUE(captions.starts_with("[error] Caption fetch failed: ")) << captions;
}

TEST(YoutubeTranscriptTool, TheContractValuesAndTheSummary) {
  YoutubeTranscriptFetcherTool tool{web::WebToolSettings{}};
  EXPECT_EQ(tool.result_size_threshold(), 0u);
  const auto def = tool.definition();
  EXPECT_NE(def.description.find("(watch, youtu.be, embed, shorts)"), std::string::npos);
  EXPECT_EQ(bj::serialize(def.input_schema.at("required")), R"(["video"])");
  // The same 1024 to which call() raises a smaller budget. The schema and that lower limit have to
  // change together.
  EXPECT_EQ(def.input_schema.at("properties").at("max_chars").at("minimum"), 1024);
  const auto effects = tool.effect_schema();
  // Stops the test if the number of effects is wrong, before the texts are compared.
  ASSERT_EQ(effects.size(), 2u);
  // The two effects are the player POST and the caption GET, in the order the tool makes them.
  EXPECT_EQ(bj::serialize(zarvo_backend::agent::effects::effects_to_json(effects)),
            R"([{"effect":"outbound_http","method":{"kind":"literal","value":"POST"},)"
            R"("domain":{"kind":"literal","value":"youtube.com"}},)"
            R"({"effect":"outbound_http","method":{"kind":"literal","value":"GET"},)"
            R"("domain":{"kind":"literal","value":"youtube.com"}}])");
  // The summary is read back from the header lines of the result text, so a change to their
  // wording in call() must be matched in summarize(). The size is that of the whole text, header
  // included.
  const std::string body = "Title: A talk\nVideo ID: " + std::string(kId) + "\nLanguage: en-US\n\ntext";
  EXPECT_EQ(tool.summarize(body), "Transcript: A talk (video " + std::string(kId) + ", en-US) — " +
                                      std::to_string(body.size()) + " bytes total");
  // Text without those lines gives placeholders instead of an error; "nothing" is 7 bytes long.
  EXPECT_EQ(tool.summarize("nothing"), "Transcript: (unknown) (video ?, ?) — 7 bytes total");
}

}  // namespace
