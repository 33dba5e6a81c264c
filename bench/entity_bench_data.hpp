#pragma once
// The field list and row data the entity benchmarks write: `fields` fields named f0, f1, …,
// text at even and number at odd positions.

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace zarvo_bench {

inline boost::json::value field_list(int fields) {
  boost::json::array list;
  for (int i = 0; i < fields; ++i)
    list.push_back(boost::json::object{
        {"name", "f" + std::to_string(i)}, {"field_type", i % 2 ? "number" : "text"}, {"required", false}});
  return list;
}

inline boost::json::value row_data(int fields) {
  boost::json::object row;
  for (int i = 0; i < fields; ++i) {
    if (i % 2)
      row["f" + std::to_string(i)] = i * 1.5;
    else
      row["f" + std::to_string(i)] = "value of field " + std::to_string(i);
  }
  return row;
}

}  // namespace zarvo_bench
