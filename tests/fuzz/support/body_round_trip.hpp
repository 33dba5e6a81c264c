#pragma once
// The round trip of the request-body fuzz targets: a body that reads as a request record is
// written, read again and written again to the same JSON; one that does not read is a
// Rejection (400 or 422), never another exception.

#include <boost/json/value.hpp>
#include <string_view>

#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "support/fuzz_input.hpp"

namespace zarvo_fuzz {

template <class T>
void round_trip(std::string_view body) {
  T record;
  try {
    record = platform::http::read_json_body<T>("application/json", body);
  } catch (const platform::http::Rejection& rejection) {
    ZARVO_FUZZ_CHECK(rejection.status() == 400 || rejection.status() == 422, "%d", rejection.status());
    return;
  }
  const boost::json::value written = platform::json::write(record);
  const T again = platform::json::read<T>(written);
  const boost::json::value rewritten = platform::json::write(again);
  ZARVO_FUZZ_CHECK(platform::json::equal(written, rewritten), "%s",
                   platform::json::to_string(written).c_str());
}

}  // namespace zarvo_fuzz
