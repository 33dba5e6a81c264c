/*
 * Puts a geocoder on top of the scripted HTTP server: a responder turns away whatever is not a GET
 * of /search with a 404 and otherwise steps aside, so queued replies are spent on searches alone.
 * With nothing queued, a search gets an empty JSON array. The list of searches is rebuilt from the
 * server's recorded requests at each call, and refused requests appear in it too.
 */
#include "support/fake_geocoder.hpp"

namespace zarvo_test {

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // In "a%2C" the '%' is at index 1 and 1 + 2 < 4 holds, so "2C" becomes ','. A '%' with fewer
      // than two characters after it is copied as it stands.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FakeGeocoder::FakeGeocoder() {
  server_.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
    const std::string_view target = r.target;
    if (r.method != "GET" || !(target == "/search" || target.starts_with("/search?")))
      return Reply::json(404, R"({"error":"not found"})");
    return std::nullopt;
  });
  server_.set_fallback(Reply::json(200, "[]"));
}

std::vector<GeocoderSearch> FakeGeocoder::searches() const {
  std::vector<GeocoderSearch> out;
  for (const auto& r : server_.requests()) {
    GeocoderSearch s;
    s.target = r.target;
    s.user_agent = r.header("user-agent");
    const auto q = r.target.find('?');
    if (q != std::string::npos) {
      std::string_view rest = std::string_view(r.target).substr(q + 1);
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        // A pair without '=' keeps its whole text as the name and gets an empty value: "q=a&x"
        // gives {"q", "a"} and {"x", ""}.
        const auto eq = pair.find('=');
        s.params.emplace_back(form_decode(pair.substr(0, eq)),
                              eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zarvo_test
