/*
 * Imports a GeoJSON or CSV file as one layer with its features, inside a single transaction, so a
 * failed import commits nothing. import_layer resolves the path, checks it against the permitted
 * roots, reads the file into memory and inserts the layer row, whose id the features need. The
 * reader for the format then checks each feature and hands it to a sink, which queues it in
 * FeatureWriter for batched inserts. The last batch must be flushed before the feature count is
 * stored and the layer is marked ready. Faults in the file's content are reported as bad requests.
 */
#include "services/search/spatial_layer_import_service.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/search/geojson_geometry.hpp"
#include "services/search/spatial_layer_service.hpp"

namespace zarvo_backend::services::spatial_layer_import_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;

namespace {

// Unicode white space at both ends (the text is valid UTF-8 by then).
std::string_view trim(std::string_view s) {
  return platform::text::trim(s);
}

// A decimal number with optional sign, fraction and exponent; "inf" and "nan" are read too,
// and fail the range checks after.
std::optional<double> parse_number(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so one plus is removed by hand: "+4.5" reads
  // as 4.5, while "++4.5" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars reports both overflow and underflow this way and leaves the value untouched,
  // so strtod is asked which it was: "1e999" gives infinity, "1e-999" gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero, as a correctly rounded read gives.
    const bool huge = std::strtod(std::string(text).c_str(), nullptr) != 0;
    return end == text.data() + text.size() ? std::optional(huge ? HUGE_VAL : 0.0) : std::nullopt;
  }
  // The whole text must be consumed, so "12abc" is not read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a string or a member name anywhere in `value` holds U+0000 (the parser's depth limit
// bounds the recursion).
bool holds_nul(const bj::value& value) {
  if (const auto* text = value.if_string()) return text->find('\0') != bj::string::npos;
  if (const auto* array = value.if_array()) {
    for (const auto& v : *array) {
      if (holds_nul(v)) return true;
    }
  } else if (const auto* object = value.if_object()) {
    for (const auto& [key, v] : *object) {
      if (key.find('\0') != std::string_view::npos || holds_nul(v)) return true;
    }
  }
  return false;
}

// Gives the one form of the path that the root check, the format detection, the read and the
// stored location all start from.
std::string canonical_location(const std::string& path) {
  auto resolved = platform::safe_files::canonical(path);
  if (!resolved) {
    throw AppError::bad_request("cannot canonicalise source_path: " +
                                platform::safe_files::os_error_text(errno));
  }
  return *resolved;
}

// The whole regular file; a pipe, socket or device and a file above the cap are the caller's fault.
std::string read_source(const std::string& path) {
  namespace sf = platform::safe_files;
  try {
    const auto file = sf::open_regular(path);
    const auto too_large = [] {
      return AppError::bad_request("source file is larger than " + std::to_string(kMaxSourceBytes) +
                                   " bytes");
    };
    // The size is tested twice because a file can grow between the stat and the read. Asking for
    // one byte more than the cap reveals that without reading on; a file of exactly the cap is
    // accepted.
    if (static_cast<std::uint64_t>(file.stat().size) > kMaxSourceBytes) throw too_large();
    auto bytes = file.read_up_to(kMaxSourceBytes + 1);
    if (bytes.size() > kMaxSourceBytes) throw too_large();
    return bytes;
  } catch (const sf::Failure& e) {
    // A path that is no regular file is the caller's mistake; other failures to open or read are
    // reported as internal.
    if (e.is_not_regular()) throw AppError::bad_request(std::string("read source file: ") + e.what());
    throw AppError::internal(std::string("read source file: ") + e.what());
  }
}

// Features written in multi-row statements of up to kFeaturesPerInsert, in the order given.
class FeatureWriter {
 public:
  // Keeps a reference to the transaction, which must stay open until the last flush. Nothing is
  // written on destruction, so the owner has to flush the final partial batch itself.
  FeatureWriter(pg::Transaction& tx, const platform::Uuid& layer_id) : tx_(tx), layer_id_(layer_id) {}

  void add(FeatureText&& feature) {
    pending_.push_back(std::move(feature));
    if (pending_.size() == kFeaturesPerInsert) flush();
  }

  void flush() {
    // An INSERT with an empty VALUES list is not valid SQL; returning here also makes a repeated
    // flush harmless.
    if (pending_.empty()) return;
    std::string sql = "INSERT INTO spatial_layer_features (layer_id, geometry, properties) VALUES ";
    std::vector<pg::Param> params;
    params.reserve(1 + 2 * pending_.size());
    params.push_back(pg::uuid(layer_id_));
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      // The layer id is $1 in each tuple, and every feature adds two parameters: the first uses $2
      // and $3, the second $4 and $5. The pushes below must keep that order.
      const auto g = std::to_string(2 + 2 * i);
      const auto p = std::to_string(3 + 2 * i);
      if (i) sql += ", ";
      // ST_SetSRID only labels the geometry as longitude and latitude in 4326; it does not convert
      // coordinates from another system.
      sql += "($1, ST_SetSRID(ST_GeomFromGeoJSON($" + g + "), 4326), $" + p + "::jsonb)";
      params.push_back(pg::text(pending_[i].geometry));
      params.push_back(pg::jsonb(pending_[i].properties));
    }
    try {
      tx_.exec(sql, params);
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    // Reached only when the statement succeeded, so the count never includes refused features.
    written_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
  }

  // Features still waiting in the batch are not counted, so flush before reading this.
  std::int64_t written() const { return written_; }

 private:
  pg::Transaction& tx_;
  platform::Uuid layer_id_;
  std::vector<FeatureText> pending_;
  std::int64_t written_ = 0;
};

}  // namespace

SourceFormat detect_format(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot counts: "roads.old.csv" is a CSV, ".csv" has no extension, and "roads." has an
  // empty one that is refused as unsupported further down.
  const auto dot = file.rfind('.');
  // A leading dot names a hidden file, not an extension; so does a name of dots only.
  if (dot == std::string_view::npos || dot == 0 || file == "..") {
    throw AppError::bad_request("source_path is missing a file extension");
  }
  const auto raw = file.substr(dot + 1);
  // The extension is quoted in an error message, so it has to be valid text.
  if (!platform::text::is_valid_utf8(raw)) {
    throw AppError::bad_request("source_path is missing a file extension");
  }
  std::string ext(raw);
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "csv") return SourceFormat::Csv;
  if (ext == "json" || ext == "geojson") return SourceFormat::GeoJson;
  throw AppError::bad_request("extension '." + ext +
                              "' is not supported in v1 (slice 6a — GeoJSON or CSV only). Shapefile, "
                              "GeoPackage, and raster land alongside GDAL bundling per ADR-0030.");
}

std::string basename(std::string_view path) {
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  const auto last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // Paths without a usable last part, such as "/" or one ending in "..", fall back to the whole
  // path with invalid bytes replaced. "/data/roads.csv/" gives "roads.csv".
  if (last.empty() || last == "." || last == ".." || !platform::text::is_valid_utf8(last)) {
    return platform::text::from_utf8_lossy(path);
  }
  return std::string(last);
}

std::vector<std::string> split_csv_line(std::string_view line) {
  // Starts with one field, so an empty line yields one empty field and "a,,b," yields four.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Quotes switch the state wherever they stand, not only at the start of a field. The line "a
    // ""b"", c",d gives two fields: a "b", c and then d. An unclosed quote takes in the rest of
    // the line, commas included.
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double has 309 digits in fixed notation, so 400 bytes leave room. Fixed form keeps
  // exponents out of the messages: 1e20 is written with all its zeros.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

void read_geojson_features(std::string_view bytes, const FeatureSink& sink) {
  bj::value document;
  try {
    document = platform::json::parse_value(bytes);
  } catch (const std::exception& e) {
    throw AppError::bad_request(std::string("GeoJSON parse failed: ") + e.what());
  }
  const auto* object = document.if_object();
  const auto* type = object ? object->if_contains("type") : nullptr;
  // A document that is not an object, such as a bare array, is refused here too, because type is
  // then null.
  if (!type || !type->is_string()) throw AppError::bad_request("GeoJSON missing top-level 'type'");
  std::size_t number = 0;
  const auto emit = [&](const bj::value& element) {
    // Counted before the checks, so messages number features from 1 and name the one at fault.
    ++number;
    const auto* feature = element.if_object();
    const auto* geometry = feature ? feature->if_contains("geometry") : nullptr;
    if (!geometry) throw AppError::bad_request("GeoJSON Feature is missing 'geometry'");
    // The structure is ours to check; PostGIS would read ["a","b"] as 0 and a null as a failure.
    if (geometry->is_null())
      throw AppError::bad_request("GeoJSON feature " + std::to_string(number) + ": geometry is null");
    if (auto fault = geojson_geometry::fault_of(*geometry))
      throw AppError::bad_request("GeoJSON feature " + std::to_string(number) + ": " + *fault);
    const auto* properties = feature->if_contains("properties");
    // JSONB cannot hold U+0000; the refusal names the file's fault instead of the database's.
    if (properties && holds_nul(*properties)) {
      throw AppError::bad_request(
          "GeoJSON Feature properties hold a NUL character (\\u0000), which cannot be stored");
    }
    // Absent properties are stored as an empty object, while an explicit null is passed on as JSON
    // null. Features handed over here are already with the sink when a later one fails.
    sink(FeatureText{bj::serialize(*geometry), properties ? bj::serialize(*properties) : std::string("{}")});
  };
  const auto& name = type->get_string();
  if (name == "Feature") {
    emit(document);
  } else if (name == "FeatureCollection") {
    const auto* features = object->if_contains("features");
    // A collection whose features member is absent or not an array hands over nothing, and the
    // import then ends with a count of 0.
    if (features && features->is_array()) {
      for (const auto& element : features->get_array()) emit(element);
    }
  } else {
    throw AppError::bad_request("top-level GeoJSON type '" + std::string(name) +
                                "' is not supported (use FeatureCollection or Feature)");
  }
}

void read_csv_points(std::string_view bytes, std::string_view lat_column, std::string_view lng_column,
                     const FeatureSink& sink) {
  std::string utf8_error;
  // Checked once for the whole input, because trim expects valid UTF-8 and the fields end up in
  // JSON.
  if (!platform::text::is_valid_utf8(bytes, &utf8_error)) {
    throw AppError::bad_request("CSV is not valid UTF-8: " + utf8_error);
  }
  // The lines at "\n", each without a "\r" before it; a final "\n" opens no empty line.
  std::size_t at = 0;
  // Lines are cut before quotes are looked at, so a quoted field ends with its line at the latest.
  const auto next_line = [&](std::string_view& line) {
    if (at >= bytes.size()) return false;
    auto end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r' && end < bytes.size()) line.remove_suffix(1);
    // Without a final "\n" this goes one past the size, which the comparison at the top covers.
    at = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line)) throw AppError::bad_request("CSV is empty (no header row)");
  std::vector<std::string> header;
  for (const auto& name : split_csv_line(line)) header.emplace_back(trim(name));
  // The match is exact and case-sensitive against the trimmed header; if a name occurs twice, the
  // first column is used.
  const auto column_of = [&](std::string_view wanted, const char* member) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == wanted) return i;
    }
    throw AppError::bad_request(std::string(member) + " '" + std::string(wanted) +
                                "' is not a header in the CSV");
  };
  const auto lat_index = column_of(lat_column, "csv_lat_column");
  const auto lng_index = column_of(lng_column, "csv_lng_column");

  // The header is row 1, so the first line after it is row 2. Blank lines are skipped but still
  // counted, which keeps the reported numbers equal to line numbers in the file.
  std::uint64_t row = 1;
  while (next_line(line)) {
    ++row;
    if (trim(line).empty()) continue;
    const auto fields = split_csv_line(line);
    const auto row_text = std::to_string(row);
    if (line.find('\0') != std::string_view::npos) {
      throw AppError::bad_request("CSV row " + row_text + " holds a NUL character, which cannot be stored");
    }
    // Equal counts are what make indexing fields by header position valid below.
    if (fields.size() != header.size()) {
      throw AppError::bad_request("CSV row " + row_text + " has " + std::to_string(fields.size()) +
                                  " fields, expected " + std::to_string(header.size()));
    }
    const auto number = [&](std::size_t index, const char* what) {
      const auto value = parse_number(trim(fields[index]));
      if (!value) {
        throw AppError::bad_request("row " + row_text + " " + what + " '" + fields[index] +
                                    "' is not a number");
      }
      return *value;
    };
    const double lat = number(lat_index, "lat");
    const double lng = number(lng_index, "lng");
    // Written as a negated comparison so that NaN is refused as well: every comparison with NaN is
    // false, and "> 90" would let it through.
    if (!(std::fabs(lat) <= 90)) {
      throw AppError::bad_request("row " + row_text + " latitude " + plain_number(lat) +
                                  " is out of range [-90, 90]");
    }
    if (!(std::fabs(lng) <= 180)) {
      throw AppError::bad_request("row " + row_text + " longitude " + plain_number(lng) +
                                  " is out of range [-180, 180]");
    }
    bj::object properties;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i == lat_index || i == lng_index) continue;
      // The other columns are kept as strings, untrimmed and without guessing types; when two
      // share a name, the later value replaces the earlier.
      properties[header[i]] = fields[i];
    }
    // GeoJSON puts longitude first: latitude 52.5 and longitude 13.4 become [13.4, 52.5].
    bj::object geometry{{"type", "Point"}, {"coordinates", bj::array{lng, lat}}};
    sink(FeatureText{bj::serialize(geometry), bj::serialize(properties)});
  }
}

models::spatial::SpatialLayer import_layer(pg::Pool& pool, const ImportSpec& spec) {
  const auto canonical = canonical_location(spec.source_path);
  // Tested on the resolved path, so links and ".." parts are judged by where they lead.
  if (!platform::path_scope::path_under_any_root(canonical, spec.roots)) {
    throw AppError::forbidden("source_path is outside the Read Allowlist");
  }
  const auto format = detect_format(canonical);
  // Refused before the file is read; the dereference of both column names further down relies on
  // it.
  if (format == SourceFormat::Csv && (!spec.csv_lat_column || !spec.csv_lng_column)) {
    throw AppError::bad_request("CSV imports require csv_lat_column and csv_lng_column");
  }
  const auto bytes = read_source(canonical);
  const auto digest = platform::crypto::sha256_hex(bytes);
  // The database takes only valid UTF-8 text, while a file path may hold other bytes. The read
  // above uses the path unchanged.
  const auto location = platform::text::from_utf8_lossy(canonical);
  const auto name = spec.name ? *spec.name : basename(canonical);

  std::optional<pg::Transaction> tx;
  platform::Uuid layer_id;
  try {
    tx.emplace(pool.begin());
    layer_id =
        tx->exec(
              "INSERT INTO spatial_layers (user_id, name, kind, source_path, source_sha256, srid, status) "
              "VALUES ($1, $2, 'vector', $3, $4, 4326, 'importing') RETURNING layer_id",
              {pg::uuid(spec.user_id), pg::text(name), pg::text(location), pg::text(digest)})
            .one()
            .get<platform::Uuid>(0);
  } catch (const pg::Error& e) {
    // 23505 is PostgreSQL's unique violation, the one database error reported here as a conflict.
    if (e.sqlstate() == "23505") {
      throw AppError::conflict(
          "a Spatial Layer for this source path already exists; delete the existing one before re-importing");
    }
    throw AppError::database(e);
  }

  FeatureWriter writer(*tx, layer_id);
  const FeatureSink sink = [&](FeatureText&& feature) { writer.add(std::move(feature)); };
  try {
    if (format == SourceFormat::GeoJson) {
      read_geojson_features(bytes, sink);
    } else {
      read_csv_points(bytes, *spec.csv_lat_column, *spec.csv_lng_column, sink);
    }
  } catch (const AppError& e) {
    // The features before the fault go in first, so a geometry the database refuses among them
    // is the answer, as when every feature is written the moment it is read.
    if (e.kind() == AppError::Kind::BadRequest) writer.flush();
    // Rethrows the reader's error, unless the flush before it threw, in which case the database's
    // error reaches the caller instead.
    throw;
  }
  writer.flush();
  try {
    tx->exec(
        "UPDATE spatial_layers SET status = 'ready', feature_count = $2, updated_at = now() WHERE layer_id = "
        "$1",
        {pg::uuid(layer_id), pg::int8(writer.written())});
    tx->commit();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Ends the transaction object before the read below turns to the pool again; coming after the
  // commit, that read sees the layer as ready.
  tx.reset();
  return spatial_layer_service::get_spatial_layer(pool, spec.user_id, layer_id);
}

}  // namespace zarvo_backend::services::spatial_layer_import_service
