// The JSON writer (JsonWriter.h): RFC 8259 section 7 for strings, section 6 for numbers.
#include "JsonWriter.h"

#include <cmath>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629 section 4:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text) {
  // `text` must not be empty, since the lead byte is read unchecked. The cast matters where char
  // is signed: 0xC3 would otherwise compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length;
  // Four lead bytes narrow this range below. ED A0 80, the surrogate U+D800, fails because A0 is
  // above 9F; E0 80 80, an overlong form, fails because 80 is below A0.
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off at the end of the text is refused before its
  // missing bytes are read.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

void JsonWriter::BeforeValue() {
  // The flag is cleared here and set again only once a value is complete. In {"a":1,"b":2} the 1
  // sets it, the key "b" writes the comma and clears it, and the 2 then follows its colon
  // directly.
  if (needsComma_) out_ += ',';
  needsComma_ = false;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
}

void JsonWriter::EndObject() {
  out_ += '}';
  // The closed object is itself a value of whatever encloses it, so the next key or value needs a
  // comma, even after an empty object.
  needsComma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
}

void JsonWriter::EndArray() {
  out_ += ']';
  needsComma_ = true;
}

// Leaves needsComma_ false, unlike the value methods, so that no comma comes between the colon and
// the value.
void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  Quoted(name);
  out_ += ':';
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  Quoted(text);
  needsComma_ = true;
}

void JsonWriter::Number(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  needsComma_ = true;
}

void JsonWriter::Number(double value, int decimals) {
  if (!std::isfinite(value)) return Null();  // JSON has no infinity and no NaN
  BeforeValue();
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  out_.append(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  needsComma_ = true;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  needsComma_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  needsComma_ = true;
}

void JsonWriter::Quoted(std::string_view text) {
  out_ += '"';
  while (!text.empty()) {
    const auto c = static_cast<std::uint8_t>(text.front());
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text);
      if (length == 0) {
        out_ += "\\ufffd";
        text.remove_prefix(1);
      } else {
        out_.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out_ += escape;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}
