// Finds where literal prefixes occur in a text. Each prefix is registered
// under a pair of adjacent bytes that is rare in ordinary text; one pass
// tests sixteen positions at a time for all pairs and looks closer only where
// one may occur.
//
// Built once, then read-only: safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/builtin_patterns.h"

namespace tolvark::redaction {

class PrefixScanner {
 public:
  // How the sixteen-position test runs: by nibble-table lookups where the
  // processor has them (SSSE3), else by plain vector compares, one per pair.
  // Both give the same starts; Portable exists so tests can compare them.
  enum class Method : std::uint8_t { Fastest, Portable };

  // `prefixes[k]` are the prefixes of group k (a pattern). Each prefix's pair
  // must lie inside it.
  explicit PrefixScanner(const std::vector<std::vector<LiteralPrefix>>& prefixes, Method method = Method::Fastest);

  std::size_t group_count() const { return group_count_; }

  // Fills `starts[k]` (resized to group_count()) with the positions in `text`
  // where a prefix of group k begins, in ascending order without repeats.
  void scan(std::string_view text, std::vector<std::vector<std::size_t>>& starts) const;

  // Whether a prefix of any group begins anywhere in `text`; stops at the
  // first.
  bool occurs(std::string_view text) const;

 private:
  // A byte pair to look for; with `folded`, both the pair and the text are
  // compared with bit 0x20 set, which equates the cases of ASCII letters.
  struct Pair {
    unsigned char first;
    unsigned char second;
    bool folded;
    bool operator==(const Pair&) const = default;
  };

  struct Entry {
    std::string text;
    bool ignore_case;
    std::size_t offset;  // of the pair in `text`
    std::size_t group;
  };

  void build_nibble_tables();
  // Calls `on_candidate(at)` for each position where a pair may begin, in
  // ascending order, until it returns true.
  template <class OnCandidate>
  void candidates(std::string_view text, OnCandidate&& on_candidate) const;
  // Calls `found(group, start)` for each prefix whose pair may begin at `at`
  // (at + 1 < text.size()) and that is there, until it returns true; returns
  // whether it did.
  template <class Found>
  bool visit(std::string_view text, std::size_t at, Found&& found) const;

  std::size_t group_count_;
  bool use_nibbles_ = false;
  std::vector<Pair> pairs_;                  // distinct
  std::vector<std::vector<Entry>> entries_;  // per pair, the prefixes holding it
  // Every two-byte value a pair stands for (first byte low), sorted, and the
  // index of the pair of each.
  std::vector<std::uint16_t> values_;
  std::vector<std::size_t> value_pairs_;
  // The same values as a bit set, to turn down most candidates at once.
  std::array<std::uint64_t, 65536 / 64> value_bits_{};
  // Four 16-byte tables: bit b of entry n says that a pair of bucket b may
  // begin with a byte whose low nibble is n (first table), whose high nibble
  // is n (second), and end with such bytes (third and fourth). A position is a
  // candidate when its four lookups share a bit. Each of the at most eight
  // buckets holds one pair or a few.
  std::array<unsigned char, 64> nibbles_{};
};

}  // namespace tolvark::redaction
