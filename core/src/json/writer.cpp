#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "text/utf8.h"

namespace tolvark::json {
namespace {

namespace bj = boost::json;

template <class Int>
void write_integer(Int number, std::string& out) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, number).ptr;
  out.append(buf, end);
}

std::vector<const bj::key_value_pair*> sorted_members(const bj::object& object) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
    // char_traits<char>::compare orders bytes as unsigned values.
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// indent < 0 writes the compact form.
void write_value(const bj::value& value, std::string& out, int indent) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      write_integer(value.get_int64(), out);
      return;
    case bj::kind::uint64:
      write_integer(value.get_uint64(), out);
      return;
    case bj::kind::double_:
      write_double(value.get_double(), out);
      return;
    case bj::kind::string:
      write_string(value.get_string(), out);
      return;
    case bj::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : array) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent + 1);
        write_value(item, out, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0 && !array.empty()) newline(out, indent);
      out += ']';
      return;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      out += '{';
      bool first = true;
      for (const auto* member : sorted_members(object)) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent + 1);
        write_string(member->key(), out);
        out += indent >= 0 ? ": " : ":";
        write_value(member->value(), out, indent >= 0 ? indent + 1 : -1);
      }
      if (indent >= 0 && !object.empty()) newline(out, indent);
      out += '}';
      return;
    }
  }
}

void write_escaped_byte(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
    }
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run of plain ASCII at once.
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || needs_escape(c)) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      write_escaped_byte(c, out);
      ++i;
      continue;
    }
    std::size_t length = text::valid_sequence_length(text, i);
    if (length == 0) {
      out += text::kReplacementUtf8;
      i += text::invalid_sequence_length(text, i);
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out += '"';
}

void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  std::size_t e_pos = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent < -5 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_integer(exponent, out);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
}

void write_compact(const boost::json::value& value, std::string& out) { write_value(value, out, -1); }

std::string to_compact(const boost::json::value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_pretty(const boost::json::value& value) {
  std::string out;
  write_value(value, out, 0);
  return out;
}

}  // namespace tolvark::json
