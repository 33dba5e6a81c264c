/*
 * Has the ingest engine turn each video of a batch into one markdown file, one after another. The
 * URLs, folder, model and prompt are all settled before the first video starts, so one bad URL
 * rejects the whole call. After that an extraction error belongs to its video: it becomes a failed
 * entry and the loop goes on, while a stop ends the loop. Engine steps, progress lines and usage
 * events pass through one queue, drained by a thread of ProgressForwarder, and that queue is
 * emptied before the result is returned.
 */
#include "agent/tools/web/youtube_ingest.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/fs_access.hpp"
#include "error.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/ingest/smart_ingest_prompt_template_service.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "services/ingest/smart_ingest_youtube_settings_service.hpp"
#include "services/outbound_url.hpp"

namespace zarvo_backend::agent::tools::ingest_youtube {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace engine = services::smart_ingest_youtube_engine;
using error::AppError;
using tool::ToolError;
using tool::ToolResult;

namespace {

std::string trimmed(const json::string& text) {
  return std::string(platform::text::trim(std::string_view(text)));
}

// The text of a JSON string member, when it is one and not blank (trimmed).
std::optional<std::string> non_blank(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string text = trimmed(v->get_string());
  if (text.empty()) return std::nullopt;
  return text;
}

// An address that cannot be parsed gives an empty host, so effect_schema() does not throw over a
// bad setting.
std::string host_of(const std::string& base_url) {
  try {
    return services::outbound_url::parse_url(base_url).host;
  } catch (const services::outbound_url::UrlInvalid&) {
    return {};
  }
}

// Reads a count back from a stored result for summarize(). Anything but a non-negative integer
// counts as 0, so a damaged result still gets a summary.
std::uint64_t member_count(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Shares output_path, status, url and video_id with a succeeded entry; `error` takes the place of
// content_length, document_id and video_title.
json::object failed_entry(const std::string& url, const std::string& video_id, const std::string& output_path,
                          std::string error) {
  return json::object{{"error", std::move(error)},
                      {"output_path", output_path},
                      {"status", "failed"},
                      {"url", url},
                      {"video_id", video_id}};
}

// Carries the engine's step names to the chat as "Label · Ns" lines, counting from its start,
// until the sending end closes and everything sent was taken.
class ProgressForwarder {
 public:
  // Starts the thread at once. The thread owns the receiving end and has its own copies of what it
  // needs from the context, so it keeps no reference to ctx.
  ProgressForwarder(const tool::ToolContext& ctx) : tool_use_id_(ctx.tool_use_id) {
    auto [tx, rx] = platform::channel<Line>(kProgressRoom);
    lines_.emplace(std::move(tx));
    thread_ = std::jthread(
        [rx = std::move(rx), events = ctx.events, id = ctx.tool_use_id, stop = ctx.stop]() mutable {
          // One clock serves the whole call, not each video: if the first video took 60 seconds, a
          // step 15 seconds into the second shows 75s.
          const auto start = std::chrono::steady_clock::now();
          while (auto line = rx.receive()) {
            // With nobody to report to, the lines are still taken off the queue; otherwise it
            // would fill up and the engine would wait for room.
            if (!events || !id) continue;
            if (line->event) {
              events->send_or_stop(std::move(*line->event), stop);
              continue;
            }
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                    .count();
            // The two escaped bytes are the UTF-8 middle dot, so the file-writing step 42 seconds
            // in reads "Writing markdown · 42s".
            events->send_or_stop(
                types::AgentEvent(types::AgentEvent::ToolProgress{
                    *id, label_for_step(line->step) + " \xC2\xB7 " + std::to_string(seconds) + "s"}),
                stop);
          }
        });
  }
  // thread_ is declared last and so destroyed first. Its own join would wait for ever while lines_
  // still held the sending end open, so finish() has to close that end beforehand, also when an
  // exception leaves the loop.
  ~ProgressForwarder() { finish(); }

  // The engine's sink: waits for room; a stopped turn drops the step.
  engine::ProgressSink sink(std::stop_token stop) {
    // The returned function holds `this`, so the forwarder has to outlive it. Once finish() has
    // run, lines_ is empty and further steps are dropped.
    return [this, stop](std::string_view step) {
      if (lines_) lines_->send(Line{std::string(step), std::nullopt}, stop);
    };
  }
  // A progress line of the tool's own, and any other event of the call: each goes out in its
  // place among the engine's steps (sent past them, it would reach the stream before the steps
  // of the video before it).
  void progress(std::string message, std::stop_token stop) {
    // A progress line has to name the call it belongs to, so without a call id nothing is queued.
    if (tool_use_id_) event(types::AgentEvent::ToolProgress{*tool_use_id_, std::move(message)}, stop);
  }
  void event(types::AgentEvent e, std::stop_token stop) {
    if (lines_) lines_->send(Line{{}, std::move(e)}, stop);
  }
  // Closes the sending end and waits until every line was sent on.
  void finish() {
    // Closing comes first: the thread's loop ends only when the sending end is gone, and joining
    // before that would never return. A second run finds nothing left to do, which lets both
    // call() and the destructor use it.
    lines_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // When `event` is set the thread sends it unchanged and ignores `step`.
  struct Line {
    std::string step;                        // an engine's step, labelled and timed
    std::optional<types::AgentEvent> event;  // or an event as it stands
  };
  std::optional<std::string> tool_use_id_;
  // Holds the only sending end; emptying it is what tells the thread to end.
  std::optional<platform::Sender<Line>> lines_;
  std::jthread thread_;
};

}  // namespace

// A step without a label of its own is shown with its underscores as spaces, so "checking_file"
// would read "checking file" and a new engine step needs no change here.
std::string label_for_step(std::string_view step) {
  if (step == engine::kStepLoadingApiKey) return "Loading API key";
  if (step == engine::kStepRequestingGemini) return "Waiting for Gemini";
  if (step == engine::kStepStreaming) return "Streaming response";
  if (step == engine::kStepWritingFile) return "Writing markdown";
  std::string label(step);
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

IngestYoutubeUrlTool::IngestYoutubeUrlTool() : IngestYoutubeUrlTool(web::installed_settings()) {}

IngestYoutubeUrlTool::IngestYoutubeUrlTool(web::WebToolSettings settings) : settings_(std::move(settings)) {}

// Only `output_folder` is required, because `urls` and `url` can stand in for each other; a schema
// that required either would refuse the other form. call() checks that at least one URL was given.
tool::ToolDefinition IngestYoutubeUrlTool::definition() const {
  const std::string short_host(engine::kShortLinkHost);
  json::object properties;
  properties["urls"] = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"minItems", 1},
      {"description",
       "Array of public YouTube URLs (watch, " + short_host +
           ", shorts, or embed). REQUIRED to be an array — pass `[\"<url>\"]` even for a single "
           "video, NOT a bare string. A `url` (singular string) field is also accepted as a "
           "fallback. Cap of 50 per call."}};
  properties["url"] = {
      {"type", "string"},
      {"description",
       "Optional shorthand for the common single-video case. If set and `urls` is empty/missing, "
       "this is treated as `urls: [<url>]`."}};
  properties["output_folder"] = {{"type", "string"},
                                 {"description",
                                  "Absolute path of the folder where the .md files will be written. Must be "
                                  "inside the Write Allowlist."}};
  properties["template_id"] = {
      {"type", "string"},
      {"description", "Optional UUID of a saved prompt template. Omit to use the default template."}};
  properties["system_prompt_override"] = {
      {"type", "string"},
      {"description",
       "Optional inline system prompt for this call only. Wins over `template_id` if both are set; does NOT "
       "mutate the template."}};
  properties["model"] = {{"type", "string"},
                         {"description",
                          "Optional Gemini model override (e.g. 'gemini-2.5-pro' for long/harder videos). "
                          "Defaults to the YouTube "
                          "settings model (gemini-2.5-flash unless changed)."}};
  json::value schema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"output_folder"}}};
  platform::json::sort_keys(schema);
  // The order of prompts described here (the override, then the template, then the default) is the
  // one call() follows, so a change to either has to be made in both.
  const std::string description =
      "Ingest one or more public YouTube videos into markdown files via Gemini. Gemini ingests audio + "
      "frames "
      "natively (no transcript pre-fetch), so on-screen content like slides and code blocks is captured too. "
      "One "
      ".md file is written per URL into `output_folder` (must be inside the Write Allowlist), filename "
      "auto-generated as `<slug>-<video_id>.md`. \n\n"
      "The call is synchronous: the tool returns when Gemini has finished responding and the markdown file "
      "is on "
      "disk. Typical latency is 30s-3min per video. The next agent iteration can `read_file` the resulting "
      "paths "
      "directly. Live progress (current phase + elapsed time) streams into the chat tool-call block so the "
      "user "
      "can see what's happening during the wait. \n\n"
      "IMPORTANT — pass the user's intent through: if the user's message specifies a particular output shape "
      "(e.g. \"extract main ideas and score them\", \"meeting notes format\", \"tutorial walkthrough with "
      "timestamps\"), translate it into a concrete system prompt and pass it as `system_prompt_override`. "
      "The "
      "user's explicit instructions always win over the saved default template. Only fall back to "
      "`template_id` "
      "/ the default template when the user gave no shape guidance at all. \n\n"
      "Requires a Gemini API key configured in Settings → LLM.";
  return {std::string(name()), description, std::move(schema)};
}

std::vector<effects::EffectSchema> IngestYoutubeUrlTool::effect_schema() const {
  using effects::DomainConstraintSchema;
  using effects::HttpMethodSchema;
  using effects::PathGlobSchema;
  // The folder differs from call to call, so it is declared as a pointer into the input. The
  // Gemini host is known from the settings and is interned because the declaration keeps only a
  // view. The GET is for the title look-up, the POST for the extraction.
  return {
      effects::EffectSchema{effects::EffectSchema::WritePath{
          PathGlobSchema{PathGlobSchema::Kind::FromInput, "/output_folder"}}},
      effects::EffectSchema{effects::EffectSchema::OutboundHttp{
          HttpMethodSchema{HttpMethodSchema::Kind::Literal, effects::HttpMethod::Post, {}},
          DomainConstraintSchema{DomainConstraintSchema::Kind::Literal,
                                 web::interned(host_of(web::gemini_base(settings_)))}}},
      effects::EffectSchema{effects::EffectSchema::OutboundHttp{
          HttpMethodSchema{HttpMethodSchema::Kind::Literal, effects::HttpMethod::Get, {}},
          DomainConstraintSchema{DomainConstraintSchema::Kind::Literal, engine::kMainDomain}}},
  };
}

// Throws ToolError while it prepares. Extraction errors do not throw: the tool returns success
// even when every video failed, so a caller has to look at `all_succeeded` or `failed`.
ToolResult IngestYoutubeUrlTool::call(json::value args_value, const tool::ToolContext& ctx) const {
  static const json::object kNoArgs;
  const json::object& args = args_value.is_object() ? args_value.get_object() : kNoArgs;

  // The URLs: the array's non-blank strings, else the single `url`.
  std::vector<std::string> urls;
  // Entries that are blank or no strings are passed over without an error, so [" ", 5] leaves the
  // list empty and the single `url` is tried next.
  if (const json::value* list = args.if_contains("urls"); list && list->is_array())
    for (const json::value& item : list->get_array())
      if (item.is_string())
        if (std::string url = trimmed(item.get_string()); !url.empty()) urls.push_back(std::move(url));
  if (urls.empty())
    if (auto url = non_blank(args, "url")) urls.push_back(std::move(*url));
  if (urls.empty())
    throw ToolError::invalid_input(
        "Either `urls` (array of YouTube URLs) or `url` (single URL) must be provided.");
  // Counts what is left after blanks were dropped. A URL given twice counts twice and makes two
  // jobs.
  if (urls.size() > kMaxUrls)
    throw ToolError::invalid_input("too many URLs in a single call (" + std::to_string(urls.size()) +
                                   "); cap is " + std::to_string(kMaxUrls) + ".");

  // The folder: canonical, a directory, inside the write roots, and writable there.
  const json::value* folder_arg = args.if_contains("output_folder");
  if (!folder_arg || !folder_arg->is_string()) throw ToolError::invalid_input("output_folder is required");
  // Kept as given: the trim below only tests for a blank text, and a path may rightly begin or end
  // with a space.
  const std::string folder_text(folder_arg->get_string());
  if (trimmed(folder_arg->get_string()).empty())
    throw ToolError::invalid_input("output_folder cannot be blank");
  // Tested apart from the check against the roots so that the message can name the setting to
  // change.
  if (ctx.write_roots.empty())
    throw ToolError::invalid_input(
        "No Write Allowlist configured. Enable write access for the output folder under Settings → File "
        "access "
        "before calling ingest_youtube_url.");
  // Cleared so that a value found after canonical() fails comes from that call. If it is still 0,
  // EINVAL stands in, because the message for 0 would speak of success.
  errno = 0;
  const auto canonical = platform::safe_files::canonical(folder_text);
  if (!canonical)
    throw ToolError::invalid_input("output_folder cannot be canonicalized (" +
                                   std::system_category().message(errno ? errno : EINVAL) +
                                   "); does the folder exist?");
  if (!platform::safe_files::is_folder(*canonical))
    throw ToolError::invalid_input("output_folder must be a directory");
  const fs::path folder = *canonical;
  // The check has to see the canonical path: the text as given may hold a link or ".." that leads
  // out of the roots.
  if (!fs_access::path_under_any_root(folder.string(), ctx.write_roots))
    throw ToolError::invalid_input("output_folder is outside the Write Allowlist");
  // The file name only stands for some markdown file in the folder. Asking now brings a refusal
  // out before any time or tokens go into a video. A string in the answer is the reason for
  // refusing.
  if (auto refused = fs_access::resolve_write_target((folder / "probe.md").string(), ctx.write_roots);
      std::holds_alternative<std::string>(refused))
    throw ToolError::invalid_input("output_folder rejected: " + std::get<std::string>(refused));

  // The model: the argument, else the video settings; it goes into Gemini's URL path.
  std::string model;
  // The stored settings are read only when no model was given; a blank one counts as not given.
  if (auto given = non_blank(args, "model")) {
    model = std::move(*given);
  } else {
    try {
      model = services::smart_ingest_youtube_settings_service::get(*ctx.db).model;
    } catch (const AppError& e) {
      throw ToolError::internal(e.display());
    }
  }
  // Placed after both branches so that a model from the stored settings passes the same test as
  // one from the arguments.
  if (!engine::is_valid_model_name(model))
    throw ToolError::invalid_input(
        "model must be made of ASCII letters, digits, '.', '_' and '-' only "
        "([A-Za-z0-9._-]+)");

  std::optional<platform::Uuid> template_id;
  if (auto text = non_blank(args, "template_id")) template_id = platform::Uuid::parse(*text);
  // A blank override becomes none, so it falls through to the template instead of sending an empty
  // prompt.
  const std::optional<std::string> override_prompt = non_blank(args, "system_prompt_override");

  struct Job {
    std::string url;
    std::string video_id;
  };
  std::vector<Job> jobs;
  for (const auto& url : urls) {
    // The id is worked out here, once, and then used for the file name, the engine and the result
    // entry. The URL is kept beside it as the caller wrote it, so entries can be matched to the
    // input.
    auto id = engine::parse_video_id(url);
    if (!id) throw ToolError::invalid_input("Not a recognisable YouTube URL: " + url);
    jobs.push_back({url, std::move(*id)});
  }

  // The first source that is present wins, and only that one is read: with an override no template
  // has to exist, and with a template id no default has to be set.
  std::string system_prompt;
  if (override_prompt) {
    system_prompt = *override_prompt;
  } else if (template_id) {
    try {
      system_prompt = services::smart_ingest_prompt_template_service::get(*ctx.db, *template_id).content;
    } catch (const AppError& e) {
      throw ToolError::internal(e.display());
    }
  } else {
    std::optional<models::smart_ingest::SmartIngestPromptTemplate> fallback;
    try {
      fallback = services::smart_ingest_prompt_template_service::get_default(*ctx.db);
    } catch (const AppError& e) {
      throw ToolError::internal(e.display());
    }
    // Having no default is reported as invalid input, since the caller can cure it by passing a
    // prompt; a failed look-up above is internal.
    if (!fallback)
      throw ToolError::invalid_input(
          "No default prompt template configured. Pass `system_prompt_override` (recommended — translate the "
          "user's requested output shape into a system prompt) or `template_id`, or set a default in "
          "Settings → "
          "Smart Ingestion → Templates.");
    system_prompt = std::move(fallback->content);
  }

  engine::Endpoints endpoints;
  endpoints.gemini_base_url = web::gemini_base(settings_);
  // Endpoints brings a title look-up address of its own, which an empty setting must not
  // overwrite. The Gemini address needs no such test because gemini_base() already falls back to
  // the public one.
  if (!settings_.oembed_base_url.empty()) endpoints.oembed_base_url = settings_.oembed_base_url;

  // The videos, one after another.
  json::array entries;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  bool stopped = false;
  {
    // The block bounds the forwarder's life. `sink` points into it and is declared after it, so it
    // is gone before the forwarder is.
    ProgressForwarder forwarder(ctx);
    const auto sink = forwarder.sink(ctx.stop);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Catches a stop between videos, before the next one costs a request; a stop inside the
      // engine arrives as Interrupted.
      if (ctx.stop.stop_requested()) {
        stopped = true;
        break;
      }
      const Job& job = jobs[i];
      // One video gets a line about its first step; several get a count from 1, so i = 0 of 3
      // reads "Starting job 1/3".
      forwarder.progress(jobs.size() == 1
                             ? std::string("Resolving video title\xE2\x80\xA6")
                             : "Starting job " + std::to_string(i + 1) + "/" + std::to_string(jobs.size()),
                         ctx.stop);
      // Fetched ahead of the extraction because the file name is built from the title and the id.
      const auto title =
          engine::fetch_oembed_title(job.url, endpoints.oembed_base_url, endpoints.oembed_limit, ctx.stop);
      const fs::path output = folder / engine::filename_for(title, job.video_id);
      // The result is JSON, which has to be valid UTF-8, while a path may hold other bytes. Only
      // this copy for the report is converted; the engine gets the path unchanged.
      const std::string output_path = platform::text::from_utf8_lossy(output.string());
      try {
        const auto outcome = engine::extract_one_youtube_url(
            *ctx.db, {ctx.user_id, job.url, job.video_id, output.string(), system_prompt, model}, endpoints,
            sink, ctx.stop);
        // Reached only when the extraction returned, so a video that failed or was interrupted
        // sends no usage event from here.
        if (ctx.tool_use_id)
          forwarder.event(types::AgentEvent::SubagentModelUsage{*ctx.tool_use_id, std::string(name()), model,
                                                                outcome.input_tokens, outcome.output_tokens},
                          ctx.stop);
        // The member is present even without a title, as null, so succeeded entries all have the
        // same shape.
        json::value title_value = nullptr;
        if (outcome.video_title) title_value = json::string(*outcome.video_title);
        entries.push_back(json::object{{"content_length", outcome.content_length},
                                       {"document_id", outcome.document_id.str()},
                                       {"output_path", output_path},
                                       {"status", "succeeded"},
                                       {"url", job.url},
                                       {"video_id", job.video_id},
                                       {"video_title", std::move(title_value)}});
        ++succeeded;
      } catch (const services::smart_ingest_engine::Interrupted&) {
        // The interrupted video gets no entry and counts as neither succeeded nor failed; it shows
        // up in `not_finished` instead.
        stopped = true;
        break;
      } catch (const AppError& e) {
        entries.push_back(failed_entry(job.url, job.video_id, output_path, e.display()));
        ++failed;
      } catch (const std::exception& e) {
        // Anything the engine did not name fails this video only.
        entries.push_back(
            failed_entry(job.url, job.video_id, output_path, std::string("Internal error: ") + e.what()));
        ++failed;
      }
    }
    forwarder.finish();  // every step line goes out before the result
  }

  // `total` is the number of videos asked for, not of entries. With 5 videos, 2 succeeded and 1
  // failed before a stop, `jobs` holds 3 entries and `not_finished` is 5 - 2 - 1 = 2. A stop makes
  // `all_succeeded` false even when nothing failed.
  json::object result{{"all_succeeded", failed == 0 && !stopped},
                      {"failed", failed},
                      {"jobs", std::move(entries)},
                      {"succeeded", succeeded},
                      {"total", jobs.size()}};
  // A stopped turn: the videos that never finished are counted apart.
  if (stopped) result["not_finished"] = jobs.size() - succeeded - failed;
  return ToolResult::success(platform::json::to_string_pretty(json::value(std::move(result))));
}

std::string IngestYoutubeUrlTool::summarize(std::string_view body) const {
  // With an error code parse() reports bad JSON instead of throwing. A body that is no JSON object
  // is then read as the empty object, and its counts come out as 0.
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  static const json::object kEmpty;
  const json::object& o = !ec && parsed.is_object() ? parsed.get_object() : kEmpty;
  return "ingest_youtube_url: " + std::to_string(member_count(o, "total")) + " job(s) — " +
         std::to_string(member_count(o, "succeeded")) + " succeeded, " +
         std::to_string(member_count(o, "failed")) + " failed, " +
         std::to_string(member_count(o, "pending")) +
         " pending. Call `read_tool_result` for per-URL output paths.";
}

}  // namespace zarvo_backend::agent::tools::ingest_youtube
