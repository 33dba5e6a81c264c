#pragma once
// The definitions behind ZARVO_JSON_RECORD: include this only in the .cpp that instantiates a
// record's, an enumeration's or a hand-written conversion (see platform/json.hpp).

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace platform::json {

// Options of a record's conversions; give them in this order (designated initializers).
struct RecordOptions {
  // Members that keep their initial value when absent (object form) or left off (array form).
  std::vector<std::string_view> defaults;
  // Every member keeps its initial value when absent.
  bool all_default = false;
  // Optional members that are left out of the output when none.
  std::vector<std::string_view> skip_if_none;
  // {member, key}: the JSON key of a member whose key is not its identifier.
  std::vector<std::pair<std::string_view, std::string_view>> rename;
  // The name in "struct Name" messages; the type's own name when empty.
  std::string_view name;
};

namespace detail {

struct MemberInfo {
  std::string_view identifier;
  std::string key;
  void* (*access)(void* record) = nullptr;
  const Codec& (*codec)() = nullptr;
  bool has_default = false;
  bool skip_if_none = false;
};

struct RecordInfo {
  std::string name;  // "Thing", for "struct Thing"
  std::vector<MemberInfo> members;
};

struct EnumInfo {
  std::string name;
  std::vector<std::string_view> identifiers;
  std::vector<std::int64_t> values;
  std::vector<std::string> tags;  // parallel to values
  std::int64_t (*load)(const void*) = nullptr;
  void (*store)(void*, std::int64_t) = nullptr;
};

// Applies the options to the members; a name that is no member is a defect and aborts.
void finish_record(RecordInfo& info, std::string_view type_text, const RecordOptions& options);
Codec record_codec(const RecordInfo& info);
// Tags from the identifiers (snake_case) when `tags` is empty, else `tags` in declaration order.
void finish_enum(EnumInfo& info, std::string_view type_text, std::vector<std::string_view> tags);
Codec enum_codec(const EnumInfo& info);

template <class T>
RecordInfo make_record_info(std::string_view type_text, const RecordOptions& options) {
  namespace bd = boost::describe;
  RecordInfo info;
  boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public | bd::mod_inherited>>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    MemberInfo m;
    m.identifier = D::name;
    m.key = D::name;
    m.access = [](void* r) -> void* { return &(static_cast<T*>(r)->*D::pointer); };
    m.codec = &codec_of<M>;
    info.members.push_back(std::move(m));
  });
  finish_record(info, type_text, options);
  return info;
}

template <class E>
EnumInfo make_enum_info(std::string_view type_text, std::vector<std::string_view> tags) {
  EnumInfo info;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    info.identifiers.push_back(d.name);
    info.values.push_back(static_cast<std::int64_t>(d.value));
  });
  info.load = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const E*>(p)); };
  info.store = [](void* p, std::int64_t v) { *static_cast<E*>(p) = static_cast<E>(v); };
  finish_enum(info, type_text, std::move(tags));
  return info;
}

template <class T>
using CustomRead = T (*)(const boost::json::value&, Context&);
template <class T>
using CustomWrite = boost::json::value (*)(const T&);

template <class T>
Codec custom_codec(CustomRead<T> read_fn, CustomWrite<T> write_fn) {
  Codec k;
  k.custom_read = reinterpret_cast<void (*)()>(read_fn);
  k.custom_write = reinterpret_cast<void (*)()>(write_fn);
  k.read = [](const Codec& self, const boost::json::value& v, void* out, Context& c) {
    *static_cast<T*>(out) = reinterpret_cast<CustomRead<T>>(self.custom_read)(v, c);
  };
  k.write = [](const Codec& self, const void* in, boost::json::value& out) {
    out = reinterpret_cast<CustomWrite<T>>(self.custom_write)(*static_cast<const T*>(in));
  };
  return k;
}

}  // namespace detail
}  // namespace platform::json

// Defines the conversions of a described record declared with ZARVO_JSON_RECORD; the optional
// arguments are designated initializers of platform::json::RecordOptions.
#define ZARVO_JSON_RECORD_IMPL(T, ...)                                                                   \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<T>) {            \
    static const ::platform::json::detail::RecordInfo info =                                             \
        ::platform::json::detail::make_record_info<T>(#T, ::platform::json::RecordOptions{__VA_ARGS__}); \
    static const ::platform::json::detail::Codec codec = ::platform::json::detail::record_codec(info);   \
    return codec;                                                                                        \
  }

// Defines the conversions of a described enumeration declared with ZARVO_JSON_ENUM, with
// snake_case tags from the identifiers, or (…_TAGS) with the given tags in declaration order.
#define ZARVO_JSON_ENUM_IMPL_TAGS(E, ...)                                                            \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<E>) {        \
    static const ::platform::json::detail::EnumInfo info =                                           \
        ::platform::json::detail::make_enum_info<E>(#E, std::vector<std::string_view>{__VA_ARGS__}); \
    static const ::platform::json::detail::Codec codec = ::platform::json::detail::enum_codec(info); \
    return codec;                                                                                    \
  }
#define ZARVO_JSON_ENUM_IMPL(E) ZARVO_JSON_ENUM_IMPL_TAGS(E)

// Defines hand-written conversions for a type declared with ZARVO_JSON_RECORD:
// `T read_fn(const boost::json::value&, platform::json::Context&)` and
// `boost::json::value write_fn(const T&)`.
#define ZARVO_JSON_CUSTOM_IMPL(T, read_fn, write_fn)                                          \
  const ::platform::json::detail::Codec& zarvo_json_codec(::platform::json::detail::tag<T>) { \
    static const ::platform::json::detail::Codec codec =                                      \
        ::platform::json::detail::custom_codec<T>(read_fn, write_fn);                         \
    return codec;                                                                             \
  }
