// A small stdio MCP server for the tests: newline-framed JSON-RPC on standard input and
// output, with behaviours that real servers show now and then. The first argument picks how
// it starts: "serve" (a banner line and a blank line, then answers), "string-id" (answers
// "initialize" with its id as a string), "silent" (reads and never answers), "exit-now"
// (ends at once). The misbehaving modes answer "initialize" and then, at the next request:
// "flood" prints a log line that is no JSON in a loop ("flood-notes" a notification of 2 KiB),
// "flood-early" does so before even
// answering "initialize", "hang" reads on and never answers, "close-output" closes its output
// and lives on, "exit-after-init" ends, "huge-line" writes one line of 20 MiB. When FIXTURE_LOG
// is set, every method received is appended to that file; when FIXTURE_HELPER_PID is set, a
// helper process of the server's group sleeps beside it and its pid is written to that file.
//
// Tools (tools/call by name): "echo" {"message"} answers "Echo: <message>"; "get-env"
// {"names": [...]} answers the values (or null); "slow" {"ms"} answers after that long;
// "crash" ends the process; "exit-after-reply" answers and ends; "huge" {"mib"} writes one
// line of that size before answering; "chatty" writes notifications for ever; "fail"
// answers a JSON-RPC error; "is-error" answers a result with "isError" true.

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace json = boost::json;

namespace {

void send(const json::value& v) {
  std::string text = json::serialize(v);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

json::value tool(const char* name, bool read_only) {
  json::object t{{"name", name},
                 {"description", std::string("fixture tool ") + name},
                 {"inputSchema", json::object{{"type", "object"}}}};
  t["annotations"] = json::object{{"readOnlyHint", read_only}};
  return t;
}

json::value text_result(const std::string& text) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
}

// Writes `line` for ever, in blocks of a MiB: faster than any reader takes lines in.
[[noreturn]] void flood(const std::string& line) {
  std::string block;
  while (block.size() < (std::size_t{1} << 20)) block += line;
  for (;;) std::fwrite(block.data(), 1, block.size(), stdout);
}

std::string notification_line() {
  json::object params{{"level", "info"}, {"data", std::string(2048, 'n')}};
  return json::serialize(json::object{
             {"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", std::move(params)}}) +
         "\n";
}

// What a misbehaving mode does in place of answering a request after the handshake.
[[noreturn]] void misbehave(const std::string& mode) {
  if (mode == "flood") flood("log line not json\n");
  if (mode == "flood-notes") flood(notification_line());
  if (mode == "exit-after-init") std::_Exit(0);
  if (mode == "close-output") {
    std::fclose(stdout);
    ::close(1);
  }
  if (mode == "huge-line") {
    std::string big(std::size_t{20} << 20, 'x');
    big += '\n';
    std::fwrite(big.data(), 1, big.size(), stdout);
    std::fflush(stdout);
  }
  for (;;) ::pause();  // "hang", and the modes above once they did their part
}

void start_helper(const char* pid_path) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::close(0);
    ::close(1);
    for (;;) ::pause();
  }
  std::ofstream(pid_path) << helper << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "exit-now") return 0;
  if (const char* helper = std::getenv("FIXTURE_HELPER_PID")) start_helper(helper);
  if (mode == "flood-early") flood("log line not json\n");
  const bool misbehaving = mode == "flood" || mode == "flood-notes" || mode == "hang" ||
                           mode == "close-output" || mode == "exit-after-init" || mode == "huge-line";
  const char* log_path = std::getenv("FIXTURE_LOG");
  if (mode == "serve") {
    std::printf("fixture server starting\n\n");
    std::fflush(stdout);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    json::value msg;
    try {
      msg = json::parse(line);
    } catch (...) {
      continue;
    }
    const auto& obj = msg.as_object();
    const std::string method = obj.contains("method") ? std::string(obj.at("method").as_string()) : "";
    if (log_path) std::ofstream(log_path, std::ios::app) << method << "\n";
    if (mode == "silent") continue;
    if (!obj.contains("id")) continue;
    if (misbehaving && method != "initialize") misbehave(mode);
    json::value id = obj.at("id");
    json::object reply{{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "initialize") {
      if (mode == "string-id") reply["id"] = json::serialize(id);
      reply["result"] = json::object{{"protocolVersion", "2024-11-05"}, {"capabilities", json::object{}}};
    } else if (method == "tools/list") {
      reply["result"] = json::object{
          {"tools", json::array{tool("echo", true), tool("get-env", true), tool("write-note", false)}}};
    } else if (method == "tools/call") {
      const auto& params = obj.at("params").as_object();
      const std::string name(params.at("name").as_string());
      const json::object args = params.contains("arguments") && params.at("arguments").is_object()
                                    ? params.at("arguments").as_object()
                                    : json::object{};
      if (name == "echo") {
        reply["result"] = text_result(
            "Echo: " + std::string(args.contains("message") ? args.at("message").as_string() : ""));
      } else if (name == "get-env") {
        json::object values;
        if (args.contains("names"))
          for (const auto& n : args.at("names").as_array()) {
            const char* v = std::getenv(std::string(n.as_string()).c_str());
            values[n.as_string()] = v ? json::value(v) : json::value(nullptr);
          }
        reply["result"] = text_result(json::serialize(values));
      } else if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.at("ms").to_number<std::int64_t>()));
        reply["result"] = text_result("slow done");
      } else if (name == "crash") {
        std::_Exit(3);
      } else if (name == "huge") {
        std::string big(static_cast<std::size_t>(args.at("mib").to_number<std::int64_t>()) << 20, 'x');
        big += '\n';
        std::fwrite(big.data(), 1, big.size(), stdout);
        reply["result"] = text_result("after huge");
      } else if (name == "chatty") {
        for (;;) {
          send(json::object{
              {"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", json::object{}}});
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } else if (name == "fail") {
        reply["error"] = json::object{{"code", -32000}, {"message", "fixture failure"}};
      } else if (name == "is-error") {
        json::value r = text_result("tool said no");
        r.as_object()["isError"] = true;
        reply["result"] = r;
      } else {
        reply["result"] = text_result("called " + name);
      }
      if (name == "exit-after-reply") {
        send(reply);
        return 0;
      }
    } else {
      reply["error"] = json::object{{"code", -32601}, {"message", "method not found"}};
    }
    send(reply);
  }
  return 0;
}
