/*
 * Finds where literal prefixes start in a text, reported per group, by screening positions with
 * one two-byte pair taken from each prefix and then checking every candidate byte by byte. The
 * constructor merges equal pairs, giving each pair a list of the prefixes that use it. It also
 * records every byte combination a pair stands for, both in a 65536-bit bitmap and in a sorted
 * value list. candidates() produces positions either from SSSE3 nibble tables or from vector
 * compares. visit() filters each position through the bitmap and the sorted values, then confirms
 * the prefixes. scan() collects every start, while occurs() stops at the first.
 */
#include "redaction/prefix_scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVARK_HAVE_SSSE3_SCAN 1
#endif

namespace tolvark::redaction {
namespace {

// Bit that separates ASCII upper and lower case letters; folded pairs store it set, so OR-ing a
// text byte with it maps both cases of a letter to one value.
constexpr unsigned char kFoldBit = 0x20;
constexpr std::size_t kBlock = 16;
// At most eight buckets, so each nibble-table byte holds one bit per bucket.
constexpr std::size_t kBuckets = 8;

// Folds only ASCII A-Z, unlike the 0x20 OR of the screen: for a folded pair, '@' and '`' both pass
// the screen, but the exact check still tells them apart.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// `prefix` fits in `text` at `at`.
bool has_prefix_at(std::string_view text, std::size_t at, std::string_view prefix, bool ignore_case) {
  // The caller keeps at + prefix.size() within text; visit() checks this before calling.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto a = static_cast<unsigned char>(text[at + i]), b = static_cast<unsigned char>(prefix[i]);
    if (ignore_case) {
      a = fold(a);
      b = fold(b);
    }
    if (a != b) return false;
  }
  return true;
}

// Sixteen bytes compared at once through the compiler's vector extension
// (SSE2 or NEON).
using Block = unsigned char __attribute__((vector_size(kBlock)));

Block load(const unsigned char* data) {
  Block block;
  std::memcpy(&block, data, sizeof block);
  return block;
}

struct PairVector {
  Block first;
  Block second;
};

// Candidate positions by one vector compare per pair: every position where a
// pair begins, and no other, except that the last sixteen positions are all
// candidates. Stops when `on_candidate` returns true.
template <class OnCandidate>
void candidates_by_compares(const unsigned char* data, std::size_t n, const std::vector<PairVector>& exact,
                            const std::vector<PairVector>& folded, OnCandidate&& on_candidate) {
  std::size_t i = 0;
  // The second load reads from i + 1, so a block needs i + 17 <= n. With n = 20, one block runs at
  // i = 0, and the tail then takes 16 to 18; position 19 cannot begin a pair.
  for (; i + kBlock + 1 <= n; i += kBlock) {
    const Block b0 = load(data + i), b1 = load(data + i + 1);
    const Block f0 = b0 | kFoldBit, f1 = b1 | kFoldBit;
    Block hits{};
    // A true lane compare is all ones, so AND-ing the two compares marks the lanes where both
    // bytes of some pair match.
    for (const PairVector& pair : exact) hits |= std::bit_cast<Block>((b0 == pair.first) & (b1 == pair.second));
    for (const PairVector& pair : folded) hits |= std::bit_cast<Block>((f0 == pair.first) & (f1 == pair.second));
    std::uint64_t words[2];
    std::memcpy(words, &hits, sizeof words);
    for (std::size_t half = 0; half < 2; ++half) {
      // Keeps the top bit of each lane; countr_zero / 8 turns it into the lane index of a
      // little-endian word, so hits come left to right.
      for (std::uint64_t word = words[half] & 0x8080808080808080ULL; word != 0; word &= word - 1) {
        if (on_candidate(i + half * 8 + static_cast<std::size_t>(std::countr_zero(word) / 8))) return;
      }
    }
  }
  // The tail is not filtered here; visit()'s bitmap test drops positions no pair begins at.
  for (; i + 1 < n; ++i) {
    if (on_candidate(i)) return;  // the tail goes to the exact check
  }
}

bool nibble_hit(const std::array<unsigned char, 64>& t, unsigned char b0, unsigned char b1) {
  // Four 16-byte tables (first byte low and high nibble, second byte low and high nibble); a bit
  // left set after the AND means one bucket accepts all four nibbles.
  return (t[b0 & 15] & t[16 + (b0 >> 4)] & t[32 + (b1 & 15)] & t[48 + (b1 >> 4)]) != 0;
}

#if TOLVARK_HAVE_SSSE3_SCAN
// Candidate positions by nibble-table lookups (PSHUFB): every position where
// a pair begins, and a few others where bytes of one bucket's pairs combine.
// Stops when `on_candidate` returns true.
template <class OnCandidate>
__attribute__((target("ssse3"))) void candidates_by_nibbles(const unsigned char* data, std::size_t n,
                                                            const std::array<unsigned char, 64>& tables,
                                                            OnCandidate&& on_candidate) {
  const auto table = [&](std::size_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.data() + 16 * k));
  };
  const __m128i first_low = table(0), first_high = table(1), second_low = table(2), second_high = table(3);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kBlock + 1 <= n; i += kBlock) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i first = _mm_and_si128(_mm_shuffle_epi8(first_low, _mm_and_si128(b0, nibble)),
                                        _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(b0, 4), nibble)));
    const __m128i second = _mm_and_si128(_mm_shuffle_epi8(second_low, _mm_and_si128(b1, nibble)),
                                         _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(b1, 4), nibble)));
    // Lanes where no bucket bit survives compare equal to zero; inverting the movemask leaves one
    // set bit per candidate lane.
    auto mask = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(first, second), zero)) & 0xFFFF);
    for (; mask != 0; mask &= mask - 1) {
      if (on_candidate(i + static_cast<std::size_t>(std::countr_zero(mask)))) return;
    }
  }
  for (; i + 1 < n; ++i) {
    // The tail tests the same tables byte by byte, so it lets through the same positions a full
    // block would.
    if (nibble_hit(tables, data[i], data[i + 1]) && on_candidate(i)) return;
  }
}
#endif

// The bytes that `pair_byte` of a pair stands for: itself, and for a folded
// pair also the byte without bit 0x20.
std::vector<unsigned char> bytes_of(unsigned char pair_byte, bool folded) {
  if (!folded) return {pair_byte};
  // For a letter this gives both cases: 'a' (0x61) yields 0x61 and 0x41.
  return {pair_byte, static_cast<unsigned char>(pair_byte & ~kFoldBit)};
}

// Nibble sets (one bit per nibble value) of the byte pairs in one bucket.
struct Bucket {
  std::uint16_t first_low = 0, first_high = 0, second_low = 0, second_high = 0;

  // Number of byte pairs the four sets let through.
  std::size_t accepted() const {
    // A folded pair "ab" gives low {1}, high {4,6} for the first byte and low {2}, high {4,6} for
    // the second: 1*2*1*2 = 4, exactly ab, aB, Ab and AB.
    return static_cast<std::size_t>(std::popcount(first_low) * std::popcount(first_high) * std::popcount(second_low) *
                                    std::popcount(second_high));
  }
  Bucket merged(const Bucket& other) const {
    return {static_cast<std::uint16_t>(first_low | other.first_low),
            static_cast<std::uint16_t>(first_high | other.first_high),
            static_cast<std::uint16_t>(second_low | other.second_low),
            static_cast<std::uint16_t>(second_high | other.second_high)};
  }
};

}  // namespace

PrefixScanner::PrefixScanner(const std::vector<std::vector<LiteralPrefix>>& prefixes, Method method)
    : group_count_(prefixes.size()) {
  for (std::size_t group = 0; group < prefixes.size(); ++group) {
    for (const LiteralPrefix& prefix : prefixes[group]) {
      // `pair` is the offset of the screening bytes inside the prefix, so pair + 1 must lie inside
      // its text.
      auto first = static_cast<unsigned char>(prefix.text[prefix.pair]);
      auto second = static_cast<unsigned char>(prefix.text[prefix.pair + 1]);
      if (prefix.ignore_case) {
        first |= kFoldBit;
        second |= kFoldBit;
      }
      const Pair pair{first, second, prefix.ignore_case};
      // Prefixes with equal pairs share one entry list in entries_, which runs parallel to pairs_;
      // the linear search makes building quadratic in the pair count.
      auto known = std::find(pairs_.begin(), pairs_.end(), pair);
      if (known == pairs_.end()) {
        pairs_.push_back(pair);
        entries_.emplace_back();
        known = pairs_.end() - 1;
      }
      entries_[static_cast<std::size_t>(known - pairs_.begin())].push_back(
          {prefix.text, prefix.ignore_case, prefix.pair, group});
    }
  }
  std::vector<std::pair<std::uint16_t, std::size_t>> values;
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    for (unsigned char first : bytes_of(pairs_[p].first, pairs_[p].folded)) {
      for (unsigned char second : bytes_of(pairs_[p].second, pairs_[p].folded)) {
        // Byte order matches visit(), which reads data[at] | data[at + 1] << 8.
        const unsigned value = first | (second << 8);
        values.emplace_back(static_cast<std::uint16_t>(value), p);
        value_bits_[value >> 6] |= std::uint64_t{1} << (value & 63);
      }
    }
  }
  // Sorting puts equal values next to each other: an exact pair "ab" and a folded pair "ab" both
  // give 'a' | 'b' << 8.
  std::sort(values.begin(), values.end());
  for (const auto& [value, pair] : values) {
    values_.push_back(value);
    value_pairs_.push_back(pair);
  }
  build_nibble_tables();
#if TOLVARK_HAVE_SSSE3_SCAN
  // The nibble path is taken only when asked for Fastest and the CPU reports SSSE3; otherwise the
  // compare path runs.
  use_nibbles_ = method == Method::Fastest && __builtin_cpu_supports("ssse3");
#else
  (void)method;
#endif
}

// One bucket per pair at first; while there are more than eight, merge the
// two whose union lets the fewest extra byte pairs through.
void PrefixScanner::build_nibble_tables() {
  std::vector<Bucket> buckets;
  for (const Pair& pair : pairs_) {
    Bucket bucket;
    for (unsigned char b : bytes_of(pair.first, pair.folded)) {
      bucket.first_low |= static_cast<std::uint16_t>(1u << (b & 15));
      bucket.first_high |= static_cast<std::uint16_t>(1u << (b >> 4));
    }
    for (unsigned char b : bytes_of(pair.second, pair.folded)) {
      bucket.second_low |= static_cast<std::uint16_t>(1u << (b & 15));
      bucket.second_high |= static_cast<std::uint16_t>(1u << (b >> 4));
    }
    buckets.push_back(bucket);
  }
  // Greedy merging: each round tries every two buckets, so the cost grows with the cube of the
  // pair count.
  while (buckets.size() > kBuckets) {
    std::size_t best_a = 0, best_b = 1;
    long long best_cost = std::numeric_limits<long long>::max();
    for (std::size_t a = 0; a < buckets.size(); ++a) {
      for (std::size_t b = a + 1; b < buckets.size(); ++b) {
        // Overlapping sets can make the union cheaper than the two apart.
        const long long cost = static_cast<long long>(buckets[a].merged(buckets[b]).accepted()) -
                               static_cast<long long>(buckets[a].accepted() + buckets[b].accepted());
        if (cost < best_cost) {
          best_cost = cost;
          best_a = a;
          best_b = b;
        }
      }
    }
    // best_b > best_a, so erasing best_b leaves the merged bucket where it is.
    buckets[best_a] = buckets[best_a].merged(buckets[best_b]);
    buckets.erase(buckets.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  for (std::size_t k = 0; k < buckets.size(); ++k) {
    const std::uint16_t sets[4] = {buckets[k].first_low, buckets[k].first_high, buckets[k].second_low,
                                   buckets[k].second_high};
    for (std::size_t table = 0; table < 4; ++table) {
      for (std::size_t n = 0; n < 16; ++n) {
        // Bucket k owns bit k in every table entry its nibble sets contain.
        if (sets[table] & (1u << n)) nibbles_[16 * table + n] |= static_cast<unsigned char>(1u << k);
      }
    }
  }
}

template <class Found>
bool PrefixScanner::visit(std::string_view text, std::size_t at, Found&& found) const {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned value = data[at] | (data[at + 1] << 8);
  // The bitmap rejects most positions with one load, before the value list is searched.
  if (((value_bits_[value >> 6] >> (value & 63)) & 1) == 0) return false;
  std::size_t index = 0;  // of the first equal value; counted without branches
  // Counts the smaller values, which gives the position of the first value equal to this one, as a
  // lower bound would.
  for (std::uint16_t known : values_) index += known < value;
  for (; index < values_.size() && values_[index] == value; ++index) {
    for (const Entry& entry : entries_[value_pairs_[index]]) {
      // A prefix whose pair lies at offset 3 cannot start before position 3.
      if (at < entry.offset) continue;
      const std::size_t start = at - entry.offset;
      if (start + entry.text.size() > text.size()) continue;
      // When found returns true, visit returns true, and that stops the candidate loop.
      if (has_prefix_at(text, start, entry.text, entry.ignore_case) && found(entry.group, start)) return true;
    }
  }
  return false;
}

template <class OnCandidate>
void PrefixScanner::candidates(std::string_view text, OnCandidate&& on_candidate) const {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
#if TOLVARK_HAVE_SSSE3_SCAN
  if (use_nibbles_) {
    candidates_by_nibbles(data, text.size(), nibbles_, on_candidate);
    return;
  }
#endif
  // The broadcast pair vectors are rebuilt on every call.
  std::vector<PairVector> exact, folded;
  for (const Pair& pair : pairs_) {
    (pair.folded ? folded : exact).push_back({Block{} + pair.first, Block{} + pair.second});
  }
  candidates_by_compares(data, text.size(), exact, folded, on_candidate);
}

void PrefixScanner::scan(std::string_view text, std::vector<std::vector<std::size_t>>& starts) const {
  starts.resize(group_count_);
  for (auto& list : starts) list.clear();
  // Returning false keeps every candidate and every entry visited.
  const auto add = [&](std::size_t group, std::size_t start) {
    starts[group].push_back(start);
    return false;
  };
  candidates(text, [&](std::size_t at) { return visit(text, at, add); });
  // Prefixes of one group with different pair offsets are found out of order.
  for (auto& list : starts) {
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
  }
}

bool PrefixScanner::occurs(std::string_view text) const {
  bool found = false;
  // The assignment yields true, which ends the search at the first confirmed prefix.
  const auto stop = [&](std::size_t, std::size_t) { return found = true; };
  candidates(text, [&](std::size_t at) { return visit(text, at, stop); });
  return found;
}

}  // namespace tolvark::redaction
