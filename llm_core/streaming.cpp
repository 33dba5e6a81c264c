/*
 * Drives one streamed HTTP transfer on the calling thread and reports how it ended. run feeds each
 * block of a 2xx body to DataLines, hands every payload found there to the caller's handler, then
 * restarts the wait kept by BodyDeadline. The callbacks share run's local variables by reference,
 * and a block counts as streamed data only once on_head has seen a 2xx status. PayloadParser
 * stands apart: a handler may use it, one payload at a time.
 */
#include "llm_core/streaming.hpp"

#include <pthread.h>

#include <boost/json/storage_ptr.hpp>

namespace zarvo_llm_core::streaming {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

std::optional<std::string_view> DataLines::next_payload() {
  while (auto line = lines_.next_line()) {
    // line_ keeps the text alive, as the returned view points into it.
    line_ = std::move(*line);
    std::string_view text = platform::text::trim(line_);
    // Trimming comes first: "data: {}\r" gives "{}", while "data: " shrinks to "data:" and is
    // skipped.
    if (text.starts_with(kDataPrefix)) return text.substr(kDataPrefix.size());
  }
  return std::nullopt;
}

boost::json::parse_options json_options() {
  boost::json::parse_options options;
  options.max_depth = 128;
  return options;
}

PayloadParser::PayloadParser()
    : arena_(arena_buffer_, sizeof arena_buffer_),
      parser_(boost::json::storage_ptr(), json_options(), parser_buffer_, sizeof parser_buffer_) {}

const boost::json::value* PayloadParser::parse(std::string_view payload) {
  // The old value goes before the arena holding its memory is released; only then is the parser
  // given the arena again.
  current_.reset();
  arena_.release();
  parser_.reset(boost::json::storage_ptr(&arena_));
  boost::system::error_code ec;
  // Accepts one complete JSON text: "[DONE]" or a cut-off object sets ec and gives null.
  parser_.write(payload.data(), payload.size(), ec);
  if (ec) return nullptr;
  current_.emplace(parser_.release());
  return &*current_;
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return now;
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared before adding, since a huge timeout such as milliseconds::max() would overflow in the
  // clock's finer ticks.
  if (timeout >= room) return std::nullopt;
  return now + timeout;
}

void BodyDeadline::head_arrived() {
  received_ = false;
  at_ = deadline_after(Clock::now(), timeouts_.prefill);
}

void BodyDeadline::block_handled() {
  received_ = true;
  at_ = deadline_after(Clock::now(), timeouts_.chunk_idle);
}

Outcome run(const platform::http_client::Client& client, const platform::http_client::Request& request,
            http::StreamTimeouts timeouts, std::stop_token stop,
            const std::function<Next(std::string_view payload)>& on_payload) {
  using platform::http_client::Error;
  Outcome out;
  BodyDeadline deadline(timeouts);
  DataLines lines;
  bool success = false;          // a 2xx head arrived
  std::optional<Next> ended_by;  // a handler's Complete or Abandon

  platform::http_client::StreamCallbacks callbacks{
      .on_head =
          [&](const platform::http_client::ResponseHead& head) {
            out.head = head;
            out.head_seen = true;
            success = head.status >= 200 && head.status <= 299;
            if (success) deadline.head_arrived();
            return true;
          },
      .on_data =
          [&](std::string_view block) {
            if (!success) {
              out.body.append(block);
              return true;
            }
            lines.feed(block);
            while (auto payload = lines.next_payload()) {
              Next next = on_payload(*payload);
              if (next != Next::Continue) {
                ended_by = next;
                return false;
              }
            }
            // Any block restarts the wait, even one that held only a keep-alive or half a line.
            deadline.block_handled();
            return true;
          },
      .deadline = [&] { return deadline.at(); },
  };

  try {
    client.stream(request, callbacks, stop);
  } catch (const Error& e) {
    // Checked first, so that an ending the handler asked for is not reported as a failed transfer.
    if (ended_by) {
      out.kind = *ended_by == Next::Complete ? Outcome::Kind::Completed : Outcome::Kind::Abandoned;
    } else if (e.kind() == Error::Kind::Stopped) {
      out.kind = Outcome::Kind::Abandoned;
    } else if (e.kind() == Error::Kind::Deadline) {
      out.kind = Outcome::Kind::TimedOut;
      out.phase = deadline.phase();
      out.timeout = deadline.timeout();
    } else if (out.head_seen && !success) {
      out.kind = Outcome::Kind::Status;
      // A 429 whose body breaks off is still a Status; only the partial text is dropped.
      out.body.clear();
    } else {
      out.kind = Outcome::Kind::Failed;
      out.error = e;
    }
    return out;
  }
  if (out.head_seen && !success) {
    out.kind = Outcome::Kind::Status;
    // Decoded in one piece, so a character split between two blocks survives.
    out.body = platform::text::from_utf8_lossy(out.body);
  } else {
    out.kind = Outcome::Kind::Ended;
  }
  return out;
}

void name_this_thread(std::string_view name) {
  // Linux refuses a thread name longer than 15 bytes plus the terminating null, so the rest is cut
  // off.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace zarvo_llm_core::streaming
