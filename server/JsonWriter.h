// A small JSON writer (RFC 8259) for the HTTP mode's state document: objects, arrays, strings,
// numbers, true, false and null, written in order into one string, without white space.
//
// Strings are escaped as the grammar requires (quotation mark, reverse solidus, the control
// characters); bytes that are not well-formed UTF-8 become U+FFFD, so that the document is valid
// JSON whatever a string holds. The caller keeps the structure balanced (a key before each value
// of an object).
//
// Threads: one writer per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next value of an object.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Number(std::uint64_t value);
  // With `decimals` digits behind the point; null when the value is not finite.
  void Number(double value, int decimals);
  void Bool(bool value);
  void Null();

  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();
  void Quoted(std::string_view text);

  std::string out_;
  bool needsComma_ = false;  // a value came last: the next key or value is separated from it
};
