// Records as the core writes and reads them (records::write, records::read_text), for the tests
// that compare a record's JSON or read one from text, without the JSON library: record_text.cpp
// compiles the codec once for each record type the tests name. A type it does not list fails to
// link.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/json_value.hpp"

namespace test_support {

// The record written as the core writes it.
template <class T>
JsonValue written(const T& record);

// Its compact text, byte for byte as the core writes it.
template <class T>
std::string record_text(const T& record) {
  return written(record).text();
}

// Text read into a record as the core reads its own files.
template <class T>
std::expected<T, std::string> read_record(std::string_view text);

}  // namespace test_support
