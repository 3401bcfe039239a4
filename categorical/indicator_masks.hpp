// Packed per-sample membership bits of indicator rows, read once from X for a whole training run.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../core/armadillo.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace binforge {

// Every search over a node asks, for each candidate indicator row f and each sample s, whether
// X(f, s) >= 0.5. Reading X again for every node would stream all its columns each time; packing
// the answers into bits once lets a node pass read one word per sample instead.
class IndicatorMasks {
 public:
  explicit IndicatorMasks(const arma::Mat<float>& X) : X(X) {}

  // Slot (bit number) of indicator row `row`; unseen rows are added and the bits rebuilt.
  std::size_t slotOf(std::size_t row) {
    auto it = slotByRow.find(row);
    if (it != slotByRow.end()) return it->second;
    addRows(std::vector<unsigned long>{row});
    return slotByRow.at(row);
  }

  // Adds every unseen row of `rows` with one rebuild.
  void addRows(const std::vector<unsigned long>& rows) {
    bool added = false;
    for (unsigned long r : rows) {
      if (slotByRow.count(r) != 0) continue;
      // Same failure as the checked element access the rows would otherwise get.
      if (r >= X.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
      slotByRow.emplace(r, slotRows.size());
      slotRows.push_back(r);
      added = true;
    }
    if (added) rebuild();
  }

  std::size_t slotCount() const { return slotRows.size(); }
  std::size_t wordsPerSample() const { return words; }

  // The packed words of sample s: bit (slot % 64) of word (slot / 64) is set when the sample has
  // the slot's category. Precondition: s < X.n_cols. Where codes exist the words are only made
  // on the first call, from the codes: passes by code never need them.
  const std::uint64_t* of(std::size_t s) const {
    if (!bitsMade) bitsFromCodes();
    return bits.data() + s * words;
  }

  static bool test(const std::uint64_t* sampleWords, std::size_t slot) {
    return (sampleWords[slot >> 6] >> (slot & 63)) & 1u;
  }

  // True when no sample has more than one slot's category (one-hot columns, with or without
  // samples that have none) and the slots fit a 16-bit code. Then codes()[s] is the slot of
  // sample s's category, or slotCount() when it has none, and a pass can read that one small
  // number instead of walking the sample's bits.
  bool singleCategory() const { return coded; }
  const std::uint16_t* codes() const { return codeList.data(); }

 private:
  void rebuild() {
    words = (slotRows.size() + 63) / 64;
    const std::size_t n = X.n_cols;
    const std::size_t nSlots = slotRows.size();
    const std::size_t* rows = slotRows.data();
    // Slots whose rows are consecutive (the usual layout of one-hot columns) are read four at a
    // time where the processor compares four floats at once.
    std::vector<char> quad(nSlots, 0);
    for (std::size_t k = 0; k + 4 <= nSlots; ++k)
      quad[k] = (k & 3) == 0 && rows[k + 1] == rows[k] + 1 && rows[k + 2] == rows[k] + 2 &&
                rows[k + 3] == rows[k] + 3;
    // Each sample's category code is resolved from its words while they are still in registers,
    // instead of in a second pass over the bits. Codes exist when no sample has more than one
    // slot's category and the slots fit a 16-bit code.
    coded = nSlots < 0xFFFF;
    codeList.clear();
    bits.clear();
    bitsMade = !coded;
    if (coded)
      codeList.resize(n);
    else
      bits.assign(n * words, 0);
    std::vector<std::uint64_t> sampleWords(words);
    std::uint64_t* out = sampleWords.data();
    const auto none = static_cast<std::uint16_t>(nSlots);
    for (std::size_t s = 0; s < n; ++s) {
      const float* column = X.colptr(s);
      std::size_t active = 0;
      std::size_t slot = none;
      for (std::size_t first = 0; first < nSlots; first += 64) {
        const std::size_t last = std::min(nSlots, first + 64);
        std::uint64_t word = 0;
        std::size_t k = first;
        while (k < last) {
          if (quad[k]) {
            word |= fourBits(column + rows[k]) << (k - first);
            k += 4;
          } else {  // NaN compares false: no category
            word |= static_cast<std::uint64_t>(column[rows[k]] >= 0.5f) << (k - first);
            ++k;
          }
        }
        out[first >> 6] = word;
        if (word != 0) {
          active += (word & (word - 1)) != 0 ? 2 : 1;  // two stands for "more than one"
          slot = first + static_cast<std::size_t>(std::countr_zero(word));
        }
      }
      if (coded && active > 1) {  // a multi-hot sample: every pass walks the bits
        bitsFromCodes(s);
        coded = false;
        codeList.clear();
        codeList.shrink_to_fit();
      }
      if (coded)
        codeList[s] = static_cast<std::uint16_t>(slot);
      else
        std::copy_n(out, words, bits.data() + s * words);
    }
  }

  // The words of samples 0 .. count-1 (all when count is past the end) from their codes.
  void bitsFromCodes(std::size_t count = ~std::size_t{0}) const {
    const std::size_t n = X.n_cols;
    bits.assign(n * words, 0);
    const std::size_t nSlots = slotRows.size();
    for (std::size_t s = 0; s < std::min(count, n); ++s) {
      const std::size_t code = codeList[s];
      if (code < nSlots) bits[s * words + (code >> 6)] |= std::uint64_t{1} << (code & 63);
    }
    bitsMade = true;
  }

  // Bit i set when values[i] >= 0.5, for i = 0 .. 3 (NaN gives 0).
  static std::uint64_t fourBits(const float* values) {
#if defined(__SSE2__)
    const __m128 v = _mm_loadu_ps(values);
    return static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpge_ps(v, _mm_set1_ps(0.5f))));
#else
    std::uint64_t word = 0;
    for (int i = 0; i < 4; ++i) word |= static_cast<std::uint64_t>(values[i] >= 0.5f) << i;
    return word;
#endif
  }

  const arma::Mat<float>& X;  // not owned
  std::unordered_map<std::size_t, std::size_t> slotByRow;
  std::vector<std::size_t> slotRows;  // row of X behind each slot
  std::size_t words = 0;
  // X.n_cols * words; made lazily from the codes where they exist.
  mutable std::vector<std::uint64_t> bits;
  mutable bool bitsMade = false;
  std::vector<std::uint16_t> codeList;  // per sample, when singleCategory(); else empty
  bool coded = false;
};

}  // namespace binforge
