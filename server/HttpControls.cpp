// The camera's controls over HTTP (HttpControls.h).
#include "HttpControls.h"

#include <algorithm>

namespace {

// Writes the camera's controls as a JSON array, applies a posted form to them and decides who may
// change them. ApplyControlsForm goes over the form in three passes: it parses every pair, checks
// every pair against the camera, and only then sets them, so a pair that fails in the first two
// passes leaves the camera untouched. FormDecode can yield arbitrary bytes, so text that the
// parsing pass quotes in a message goes through Printable first. Nothing is kept between calls.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The comma comes first, so this may only follow a member already written in the same object.
void AppendField(std::string& out, const char* name, std::int32_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

// Returns 0 to 15, or -1 for anything else; FormDecode tests for -1 before it computes a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component of a form (WHATWG URL, application/x-www-form-urlencoded parsing): "+" is a
// space, %XX a byte; a "%" without two hex digits stays as it is.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a "+", which stays a plus because decoded output is not
      // scanned again.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Text of a pair for a message: printable ASCII only, and not too long.
std::string Printable(std::string_view text) {
  constexpr std::size_t MaxShown = 80;
  std::string out;
  // Bytes from 0x80 up become "?" whether char is signed or not: as negative values they fail the
  // first test, as positive ones the second.
  for (const char c : text.substr(0, MaxShown)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > MaxShown) out += "...";
  return out;
}

}  // namespace

std::string ControlsJson(const std::vector<ControlState>& controls) {
  std::string out = "[";
  for (const ControlState& c : controls) {
    if (c.error != NO_ERROR) continue;
    // The text starts as "[", so a size above 1 means an object is already there. A loop index
    // would not do, since controls with an error are skipped.
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    AppendJsonString(out, c.name);
    AppendField(out, "min", c.minimum);
    AppendField(out, "max", c.maximum);
    AppendField(out, "step", c.step);
    AppendField(out, "default", c.defaultValue);
    AppendField(out, "value", c.value);
    if (c.type == ControlType::Menu) {
      out += ",\"menu\":[";
      for (std::size_t i = 0; i < c.menu.size(); ++i) {
        out += i == 0 ? "{\"value\":" : ",{\"value\":";
        out += std::to_string(c.menu[i].first);
        out += ",\"name\":";
        AppendJsonString(out, c.menu[i].second);
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += "]\n";
  return out;
}

FormOutcome ApplyControlsForm(CameraControls& controls, std::string_view body) {
  struct Pair {
    std::string text;
    ControlAssignment assignment;
  };
  std::vector<Pair> pairs;
  for (std::size_t at = 0; at <= body.size();) {
    // The cut is made on the raw text, before decoding, so an encoded "%26" stays inside its
    // value. Without a further "&", find gives npos and min turns that into the end of the body.
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view piece = body.substr(at, end - at);
    // After the last piece this is size + 1, which ends the loop; an empty body takes one round
    // and leaves no pairs.
    at = end + 1;
    if (piece.empty()) continue;  // "a=1&&b=2" and a final "&" hold no pair
    const std::size_t equals = piece.find('=');
    const std::string name = FormDecode(piece.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : FormDecode(piece.substr(equals + 1));
    std::string assignment = name;
    if (equals != std::string_view::npos) assignment.append("=").append(value);
    Pair pair{Printable(assignment), {}};
    std::string error;
    if (equals == std::string_view::npos ||
        !ParseControlAssignment(assignment, pair.assignment, error))
      return {400, pair.text + ": " +
                       (equals == std::string_view::npos ? "not NAME=VALUE"
                        : FindControlDefinition(name) == nullptr
                            ? "no such control"
                            : "the value is not a decimal number of 32 bits")};
    pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) return {400, "no NAME=VALUE pair in the form"};
  for (const Pair& pair : pairs) {
    const SetResult check = CheckControl(controls, pair.assignment.name, pair.assignment.value);
    if (check.outcome == SetOutcome::NoCamera) return {503, check.message};
    if (check.outcome != SetOutcome::Done) return {400, check.message};
  }
  // A control named twice is set twice, in the form's order, so the later value is sent last.
  for (const Pair& pair : pairs) {
    const SetResult set = SetControl(controls, pair.assignment.name, pair.assignment.value);
    if (set.outcome != SetOutcome::Done) return {400, set.message};
  }
  return {204, {}};
}

bool OriginIsOwn(std::string_view origin, std::string_view authority) {
  constexpr std::string_view scheme = "http://";
  // Equal lengths keep the authority index below in range and turn away an origin that merely
  // begins with the right text. For the authority "cam" the origin must have 7 + 3 = 10
  // characters.
  if (origin.size() != scheme.size() + authority.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < origin.size(); ++i) {
    const char want = i < scheme.size() ? scheme[i] : authority[i - scheme.size()];
    if (lower(origin[i]) != lower(want)) return false;
  }
  return true;
}

bool ControlChangeAllowed(bool credentialsInForce, bool authenticated, bool fromLoopback) {
  // Once credentials are in force, a loopback client gets no exemption.
  return credentialsInForce ? authenticated : fromLoopback;
}
