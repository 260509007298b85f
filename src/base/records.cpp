#include "records.hpp"

#include <cstddef>
#include <iterator>
#include <set>

namespace records {

namespace {

// The parser reads its input one character at a time through this iterator, so the callback
// knows how far it got: the position of a refusal the parser itself does not make.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Written as the parser writes its own syntax errors, with the line and column of the bracket.
Json::parse_error too_deep(std::string_view text, std::size_t read) {
  nlohmann::detail::position_t position;
  position.chars_read_total = read;
  for (std::size_t i = 0; i < read && i < text.size(); ++i) {
    ++position.chars_read_current_line;
    if (text[i] == '\n') {
      ++position.lines_read;
      position.chars_read_current_line = 0;
    }
  }
  return Json::parse_error::create(101, position,
                                   "syntax error while parsing value - nesting deeper than " +
                                       std::to_string(MAX_DEPTH) + " levels",
                                   nullptr);
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; a stack of key sets refuses the second.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  const char* furthest = text.data();
  const Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around the one that starts here. Stopping early keeps
        // every value this reader gives shallow, so nothing that copies, prints or compares one
        // can run out of stack.
        if (depth >= MAX_DEPTH) throw too_deep(text, static_cast<std::size_t>(furthest - text.data()));
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(CountingIterator(text.data(), &furthest),
                        CountingIterator(text.data() + text.size(), &furthest), track,
                        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    // Besides syntax errors this covers numbers outside the double range ("1e400") and nesting
    // deeper than MAX_DEPTH.
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  return value;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace records
