// Exact merging of adjacent fine bins: for every bin count up to K, the best partition of n
// ordered pre-bins into that many runs under size, event, trend and neighbour-test constraints.
//
// The objective is a sum of one score per final bin, each a function of that bin's pooled
// statistics only, so the best partition of a prefix ending in a given last bin extends
// independently of how the prefix was cut. Constraints between neighbours (trend steps, the
// two-sample test) only look at the last bin and the new one, so the dynamic programme's state
// is (bins used k, end pre-bin j, last bin's start i, trend phase p):
//
//   V(1, j, 0, 0)  = s(0, j)                                    if bin [0, j) is allowed
//   V(k, j, i, p)  = s(i, j) + max over h < i, q with step (h,i) -> (i,j) allowed from phase q
//                    into phase p of V(k-1, i, h, q)
//   best(k)        = max over i, p of V(k, n, i, p)
//
// where bin [i, j) pools pre-bins i..j-1 and s is its score. Time O(K n^3 P) with P <= 2
// phases, memory O(K n^2 P); n <= kMaxPreBins.
//
// Ties: two values tie when they differ by at most kTieTolerance of the larger magnitude.
// Among tied partitions of the same bin count the one whose cut positions, read from the right,
// are smallest wins: the last cut leftmost, then the one before it, and so on. That order is
// compatible with the recurrence (a suffix shared by two candidates compares them by their
// prefixes), so every state keeps the winner among its tied candidates, found by walking both
// candidates' parents only when their values tie.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace binforge::adjacent_merge {

inline constexpr std::size_t kMaxPreBins = 128;
inline constexpr double kTieTolerance = 1e-10;

enum class Objective { gini, entropy, informationValue, squaredError, cost };
// Trend of the bins' levels (event rates or means), left to right. Peak rises then falls and
// valley falls then rises; either run may be empty, so a monotone sequence is both. Automatic
// takes, for each bin count, the better of the ascending and descending optima.
enum class Trend { none, ascending, descending, peak, valley, automatic };

// Per pre-bin statistics, in pre-bin order. Binary targets fill events, nonEvents (weights)
// and eventRows, nonEventRows (row counts); real targets fill weight, sum (of w*y),
// sumSquares (of w*y^2) and rows. Row counts feed the size and event constraints only.
struct PreBins {
  bool binary = true;
  std::vector<double> events, nonEvents, eventRows, nonEventRows;
  std::vector<double> weight, sum, sumSquares, rows;

  std::size_t size() const { return binary ? events.size() : weight.size(); }
};

struct Settings {
  Objective objective = Objective::gini;
  std::size_t maxBins = 1;
  double minBinSize = 0;    // rows per final bin
  double minBinEvents = 0;  // event rows and non-event rows per final bin (binary only)
  Trend trend = Trend::none;
  // Neighbouring levels differ by at least this in the trend's direction; with no trend, by at
  // least this either way. Zero allows equal neighbours.
  double minDiff = 0;
  bool testNeighbours = false;
  double maxPValue = 1;  // with testNeighbours, every neighbour pair's p-value <= this
  double ivSmoothing = 1e-6;
  // Objective::cost only: (n+1) x (n+1) row-major, entry i*(n+1)+j the cost of bin [i, j);
  // only entries i < j are read.
  const double* cost = nullptr;
};

struct Optimum {
  bool feasible = false;
  double value = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::size_t> cuts;  // first pre-bin of every bin after the first, ascending
  Trend trend = Trend::none;      // the direction taken, for Trend::automatic
};

// --- Scores and tests -------------------------------------------------------------------------

// The pooled statistics of one candidate bin.
struct BinStats {
  double weight = 0, level = 0;  // level: event rate (binary) or mean (real)
  double events = 0, nonEvents = 0, sum = 0, sumSquares = 0;
  double rows = 0, eventRows = 0, nonEventRows = 0;
};

inline double xlogx(double x) { return x > 0 ? x * std::log(x) : 0.0; }

// Weighted impurity t of a bin (score -t), the objective being (t(whole) - sum t) / W:
//   gini:    W_b (1 - pe^2 - pn^2) = 2 E N / W_b
//   entropy: -E ln(E/W_b) - N ln(N/W_b) = W_b ln W_b - E ln E - N ln N  (nats, 0 ln 0 = 0)
//   squared: sum w y^2 - (sum w y)^2 / W_b
// An empty bin has impurity 0.
inline double impurity(Objective objective, const BinStats& b) {
  if (!(b.weight > 0)) return 0.0;
  switch (objective) {
    case Objective::gini:
      return 2.0 * b.events * b.nonEvents / b.weight;
    case Objective::entropy:
      return xlogx(b.weight) - xlogx(b.events) - xlogx(b.nonEvents);
    case Objective::squaredError:
      return b.sumSquares - b.sum * b.sum / b.weight;
    default:
      return 0.0;
  }
}

// A bin's information value term with shares pe = E_b / E, pn = N_b / N of the column's totals
// (a share of an empty total is 0): (pe - pn) ln((pe + eps) / (pn + eps)). The smoothing eps
// keeps a bin with no events or no non-events finite.
inline double informationValueTerm(const BinStats& b, double totalEvents, double totalNonEvents,
                                   double eps) {
  const double pe = totalEvents > 0 ? b.events / totalEvents : 0.0;
  const double pn = totalNonEvents > 0 ? b.nonEvents / totalNonEvents : 0.0;
  return (pe - pn) * std::log((pe + eps) / (pn + eps));
}

// Regularised incomplete beta I_x(a, b) by its continued fraction (modified Lentz), taken on
// the side where it converges fast. Precondition: a, b > 0, 0 <= x <= 1.
inline double incompleteBeta(double a, double b, double x) {
  if (x <= 0) return 0.0;
  if (x >= 1) return 1.0;
  if (x > (a + 1) / (a + b + 2)) return 1.0 - incompleteBeta(b, a, 1.0 - x);
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
               b * std::log1p(-x)) / a;
  constexpr double tiny = 1e-300;
  double c = 1.0, d = 1.0 - (a + b) * x / (a + 1);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double f = d;
  for (int m = 1; m <= 500; ++m) {
    // Even step: m (b - m) x / ((a + 2m - 1)(a + 2m)); odd step: -(a + m)(a + b + m) x / ...
    const double even = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m));
    d = 1.0 + even * d;
    c = 1.0 + even / c;
    if (std::fabs(d) < tiny) d = tiny;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    f *= c * d;
    const double odd = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1));
    d = 1.0 + odd * d;
    c = 1.0 + odd / c;
    if (std::fabs(d) < tiny) d = tiny;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double step = c * d;
    f *= step;
    if (std::fabs(step - 1.0) < 1e-15) break;
  }
  return front * f;
}

// Two-sided p-value of Pearson's chi-square on the 2x2 table of the two bins' event and
// non-event weights, 1 df, no continuity correction: chi2 = W (E1 N2 - E2 N1)^2 /
// (W1 W2 E N), p = erfc(sqrt(chi2 / 2)). The pooled z-test for two proportions has z^2 = chi2,
// so it gives the same p. A table with an empty margin shows no difference: p = 1.
inline double chiSquarePValue(const BinStats& l, const BinStats& r) {
  const double e = l.events + r.events, ne = l.nonEvents + r.nonEvents;
  const double w = l.weight + r.weight;
  if (!(l.weight > 0 && r.weight > 0 && e > 0 && ne > 0)) return 1.0;
  const double cross = l.events * r.nonEvents - r.events * l.nonEvents;
  const double chi2 = w * cross / (l.weight * r.weight) * cross / (e * ne);
  return std::erfc(std::sqrt(chi2 / 2.0));
}

// Welch's t-test between the two bins' means, their weights taken as frequency weights:
// variance (S2 - S^2/W) / (W - 1), standard error^2 v / W, Welch-Satterthwaite degrees of
// freedom. A bin of weight <= 1 has no variance: p = 1. Both variances zero: p = 0 if the
// means differ, else 1. Two-sided p = I_{df/(df+t^2)}(df/2, 1/2).
struct Welch {
  double t2 = 0, df = 0;
  double degenerateP = -1;  // >= 0 when the test has no t statistic
};

inline Welch welchStatistic(const BinStats& l, const BinStats& r) {
  Welch w;
  if (!(l.weight > 1 && r.weight > 1)) return w.degenerateP = 1.0, w;
  const double vl = std::max(0.0, l.sumSquares - l.sum * l.sum / l.weight) / (l.weight - 1);
  const double vr = std::max(0.0, r.sumSquares - r.sum * r.sum / r.weight) / (r.weight - 1);
  const double sl = vl / l.weight, sr = vr / r.weight, se2 = sl + sr;
  const double diff = l.level - r.level;
  if (!(se2 > 0)) return w.degenerateP = diff != 0 ? 0.0 : 1.0, w;
  w.t2 = diff * diff / se2;
  w.df = se2 * se2 / (sl * sl / (l.weight - 1) + sr * sr / (r.weight - 1));
  return w;
}

inline double welchPValue(const BinStats& l, const BinStats& r) {
  const Welch w = welchStatistic(l, r);
  if (w.degenerateP >= 0) return w.degenerateP;
  return incompleteBeta(w.df / 2.0, 0.5, w.df / (w.df + w.t2));
}

// welchPValue(l, r) <= maxP, mostly without the incomplete beta: a t tail is at least the
// normal one (t is a normal over a convex mixture of scales) and, from 1 df on, at most the
// Cauchy one, 1 - (2/pi) atan|t|.
inline bool welchPasses(const BinStats& l, const BinStats& r, double maxP) {
  const Welch w = welchStatistic(l, r);
  if (w.degenerateP >= 0) return w.degenerateP <= maxP;
  const double t = std::sqrt(w.t2);
  if (std::erfc(t / std::sqrt(2.0)) > maxP) return false;
  if (w.df >= 1 && 1.0 - std::atan(t) * (2.0 / 3.14159265358979323846) <= maxP) return true;
  return incompleteBeta(w.df / 2.0, 0.5, w.df / (w.df + w.t2)) <= maxP;
}

// --- The optimizer -----------------------------------------------------------------------------

inline bool ties(double a, double b) {
  return std::fabs(a - b) <= kTieTolerance * std::max(std::fabs(a), std::fabs(b));
}

namespace detail {

inline void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

inline void checkColumn(const std::vector<double>& v, std::size_t n, const char* name,
                        bool nonNegative) {
  require(v.size() == n, std::string(name) + " must have one entry per pre-bin");
  for (double x : v) {
    require(std::isfinite(x), std::string(name) + " must be finite");
    if (nonNegative) require(x >= 0, std::string(name) + " must not be negative");
  }
}

// One run of the programme for a trend without the automatic choice.
class Solver {
 public:
  Solver(const PreBins& bins, const Settings& s)
      : n(bins.size()), K(std::min(s.maxBins, n)), binary(bins.binary), settings(s),
        phases(s.trend == Trend::peak || s.trend == Trend::valley ? 2 : 1) {
    pool(bins);
  }

  std::vector<Optimum> solve() {
    const std::size_t states = K * (n + 1) * (n + 1) * phases;
    value.assign(states, kNone);
    parentStart.assign(states, 0);
    parentPhase.assign(states, 0);
    for (std::size_t j = 1; j <= n; ++j)
      if (allowed(0, j)) value[id(1, j, 0, 0)] = score(0, j);
    for (std::size_t k = 2; k <= K; ++k)
      for (std::size_t j = k; j <= n; ++j)
        for (std::size_t i = k - 1; i < j; ++i) {
          if (!allowed(i, j)) continue;
          for (std::size_t h = k - 2; h < i; ++h) {
            if (!allowed(h, i)) continue;
            extend(k, j, i, h);
          }
        }
    std::vector<Optimum> out(settings.maxBins);
    for (std::size_t k = 1; k <= K; ++k) out[k - 1] = best(k);
    return out;
  }

 private:
  static constexpr double kNone = -std::numeric_limits<double>::infinity();

  std::size_t n, K;
  bool binary;
  Settings settings;
  std::size_t phases;
  std::vector<BinStats> stats;   // (n+1)^2, bin [i, j) at i*(n+1)+j
  std::vector<double> scores;    // kNone where the bin is not allowed
  std::vector<std::int8_t> pairTest;  // n^3 lazily: -1 unknown, 0 fails, 1 passes
  double whole = 0;              // the score constant that makes the one-bin value 0
  std::vector<double> value;
  std::vector<std::uint16_t> parentStart;
  std::vector<std::uint8_t> parentPhase;

  std::size_t bin(std::size_t i, std::size_t j) const { return i * (n + 1) + j; }
  std::size_t id(std::size_t k, std::size_t j, std::size_t i, std::size_t p) const {
    return (((k - 1) * (n + 1) + j) * (n + 1) + i) * phases + p;
  }
  bool allowed(std::size_t i, std::size_t j) const { return scores[bin(i, j)] != kNone; }
  double score(std::size_t i, std::size_t j) const { return scores[bin(i, j)]; }

  // Every bin's pooled statistics, each accumulated left to right from its first pre-bin,
  // and its score; a bin is allowed with positive weight and the size and event minimums.
  void pool(const PreBins& in) {
    stats.assign((n + 1) * (n + 1), BinStats{});
    scores.assign((n + 1) * (n + 1), kNone);
    for (std::size_t i = 0; i < n; ++i) {
      BinStats acc;
      for (std::size_t j = i + 1; j <= n; ++j) {
        const std::size_t q = j - 1;
        if (in.binary) {
          acc.events += in.events[q];
          acc.nonEvents += in.nonEvents[q];
          acc.eventRows += in.eventRows[q];
          acc.nonEventRows += in.nonEventRows[q];
          acc.weight = acc.events + acc.nonEvents;
          acc.rows = acc.eventRows + acc.nonEventRows;
          acc.level = acc.weight > 0 ? acc.events / acc.weight : 0.0;
        } else {
          acc.weight += in.weight[q];
          acc.sum += in.sum[q];
          acc.sumSquares += in.sumSquares[q];
          acc.rows += in.rows[q];
          acc.level = acc.weight > 0 ? acc.sum / acc.weight : 0.0;
        }
        stats[bin(i, j)] = acc;
      }
    }
    const BinStats& all = stats[bin(0, n)];
    const bool iv = settings.objective == Objective::informationValue;
    const bool cost = settings.objective == Objective::cost;
    whole = iv ? 0.0 : cost ? settings.cost[bin(0, n)] : impurity(settings.objective, all);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j <= n; ++j) {
        const BinStats& b = stats[bin(i, j)];
        const bool ok = b.weight > 0 && b.rows >= settings.minBinSize &&
                        (!in.binary || (b.eventRows >= settings.minBinEvents &&
                                        b.nonEventRows >= settings.minBinEvents));
        if (!ok) continue;
        scores[bin(i, j)] =
            iv ? informationValueTerm(b, all.events, all.nonEvents, settings.ivSmoothing)
            : cost ? -settings.cost[bin(i, j)]
                   : -impurity(settings.objective, b);
      }
    if (settings.testNeighbours) pairTest.assign(n * n * (n + 1), -1);
  }

  // Whether the two-sample test between bins [h, i) and [i, j) passes, computed once a triple.
  bool neighboursDiffer(std::size_t h, std::size_t i, std::size_t j) {
    std::int8_t& known = pairTest[(h * n + i) * (n + 1) + j];
    if (known < 0) {
      const BinStats &l = stats[bin(h, i)], &r = stats[bin(i, j)];
      known = (binary ? chiSquarePValue(l, r) <= settings.maxPValue
                      : welchPasses(l, r, settings.maxPValue))
                  ? 1
                  : 0;
    }
    return known == 1;
  }

  // The phases a step from level a to level b may move phase q into; bit p set for phase p.
  unsigned stepInto(double a, double b, std::size_t q) const {
    const double d = b - a, m = settings.minDiff;
    const bool up = d >= m, down = -d >= m;
    switch (settings.trend) {
      case Trend::ascending:
        return up ? 1u : 0u;
      case Trend::descending:
        return down ? 1u : 0u;
      case Trend::peak:  // phase 0 rising, 1 falling
        return q == 0 ? (up ? 1u : 0u) | (down ? 2u : 0u) : (down ? 2u : 0u);
      case Trend::valley:  // phase 0 falling, 1 rising
        return q == 0 ? (down ? 1u : 0u) | (up ? 2u : 0u) : (up ? 2u : 0u);
      default:
        return up || down ? 1u : 0u;
    }
  }

  // Sign of the comparison of two prefixes of k bins ending at `end`, last bins starting at
  // ha, hb in phases pa, pb, by their cuts read from the right: -1 when a comes first.
  int compareChains(std::size_t k, std::size_t end, std::size_t ha, std::size_t pa,
                    std::size_t hb, std::size_t pb) const {
    while (true) {
      if (ha != hb) return ha < hb ? -1 : 1;
      if (pa == pb || k == 1) return 0;  // one state, one partition
      const std::size_t a = id(k, end, ha, pa), b = id(k, end, hb, pb);
      end = ha;
      --k;
      ha = parentStart[a];
      pa = parentPhase[a];
      hb = parentStart[b];
      pb = parentPhase[b];
    }
  }

  // Offers state (k-1, i, h, q), for every q, as the prefix of (k, j, i, p). The neighbour
  // test, the costly check, runs only for a candidate that would win.
  void extend(std::size_t k, std::size_t j, std::size_t i, std::size_t h) {
    const double left = stats[bin(h, i)].level, right = stats[bin(i, j)].level;
    bool tested = false;
    for (std::size_t q = 0; q < phases; ++q) {
      const double prefix = value[id(k - 1, i, h, q)];
      if (prefix == kNone) continue;
      const unsigned into = stepInto(left, right, q);
      if (!into) continue;
      const double candidate = prefix + score(i, j);
      for (std::size_t p = 0; p < phases; ++p) {
        if (!(into >> p & 1u)) continue;
        const std::size_t s = id(k, j, i, p);
        const double incumbent = value[s];
        const bool wins =
            incumbent == kNone ||
            (ties(candidate, incumbent)
                 ? compareChains(k - 1, i, h, q, parentStart[s], parentPhase[s]) < 0
                 : candidate > incumbent);
        if (!wins) continue;
        if (settings.testNeighbours && !tested) {
          if (!neighboursDiffer(h, i, j)) return;
          tested = true;
        }
        value[s] = candidate;
        parentStart[s] = static_cast<std::uint16_t>(h);
        parentPhase[s] = static_cast<std::uint8_t>(q);
      }
    }
  }

  Optimum best(std::size_t k) const {
    Optimum out;
    std::size_t bi = 0, bp = 0;
    double bv = kNone;
    for (std::size_t i = k - 1; i < n; ++i)
      for (std::size_t p = 0; p < phases; ++p) {
        const double v = value[id(k, n, i, p)];
        if (v == kNone) continue;
        const bool wins = bv == kNone || (ties(v, bv) ? compareChains(k, n, i, p, bi, bp) < 0
                                                      : v > bv);
        if (wins) bv = v, bi = i, bp = p;
      }
    if (bv == kNone) return out;
    out.feasible = true;
    const double total = stats[bin(0, n)].weight;
    const bool perWeight = settings.objective == Objective::gini ||
                           settings.objective == Objective::entropy ||
                           settings.objective == Objective::squaredError;
    out.value = perWeight ? (whole + bv) / total : whole + bv;
    out.trend = settings.trend;
    out.cuts.resize(k - 1);
    std::size_t end = n, start = bi, phase = bp;
    for (std::size_t b = k; b > 1; --b) {
      out.cuts[b - 2] = start;
      const std::size_t s = id(b, end, start, phase);
      end = start;
      start = parentStart[s];
      phase = parentPhase[s];
    }
    return out;
  }
};

// Sign of the comparison of two cut lists of one bin count, read from the right.
inline int compareCuts(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  for (std::size_t c = a.size(); c-- > 0;)
    if (a[c] != b[c]) return a[c] < b[c] ? -1 : 1;
  return 0;
}

}  // namespace detail

// The optimum for every bin count k = 1..settings.maxBins (entry k-1); counts above n, and
// counts no partition satisfies, come back infeasible. Throws std::invalid_argument on
// inconsistent input: a missing or mismatched column, negative weights or rows, non-finite
// values, more than kMaxPreBins pre-bins, an objective that does not fit the target.
inline std::vector<Optimum> optimalMerges(const PreBins& bins, const Settings& settings) {
  using detail::require;
  const std::size_t n = bins.size();
  require(n >= 1, "at least one pre-bin is needed");
  require(n <= kMaxPreBins, "at most " + std::to_string(kMaxPreBins) + " pre-bins");
  require(settings.maxBins >= 1 && settings.maxBins <= kMaxPreBins,
          "max_bins must lie in [1, " + std::to_string(kMaxPreBins) + "]");
  require(settings.minBinSize >= 0 && settings.minBinEvents >= 0,
          "min_bin_size and min_bin_events must not be negative");
  require(std::isfinite(settings.minDiff) && settings.minDiff >= 0,
          "min_diff must be finite and not negative");
  require(!settings.testNeighbours || (settings.maxPValue >= 0 && settings.maxPValue <= 1),
          "max_pvalue must lie in [0, 1]");
  require(std::isfinite(settings.ivSmoothing) && settings.ivSmoothing > 0,
          "iv_smoothing must be positive");
  if (bins.binary) {
    detail::checkColumn(bins.events, n, "event weight", true);
    detail::checkColumn(bins.nonEvents, n, "non-event weight", true);
    detail::checkColumn(bins.eventRows, n, "event rows", true);
    detail::checkColumn(bins.nonEventRows, n, "non-event rows", true);
    require(settings.objective != Objective::squaredError,
            "squared_error needs a real target");
  } else {
    detail::checkColumn(bins.weight, n, "weight", true);
    detail::checkColumn(bins.sum, n, "sum_y", false);
    detail::checkColumn(bins.sumSquares, n, "sum_y2", true);
    detail::checkColumn(bins.rows, n, "rows", true);
    require(settings.objective == Objective::squaredError || settings.objective == Objective::cost,
            "a real target takes squared_error or cost");
    require(settings.minBinEvents == 0, "min_bin_events needs a binary target");
  }
  if (settings.objective == Objective::cost) {
    require(settings.cost != nullptr, "the cost objective needs a cost matrix");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j <= n; ++j)
        require(std::isfinite(settings.cost[i * (n + 1) + j]), "cost must be finite");
  }

  auto run = [&](Trend trend) {
    Settings s = settings;
    s.trend = trend;
    return detail::Solver(bins, s).solve();
  };
  if (settings.trend != Trend::automatic) return run(settings.trend);
  std::vector<Optimum> up = run(Trend::ascending), down = run(Trend::descending);
  for (std::size_t k = 0; k < up.size(); ++k) {
    const Optimum &a = up[k], &d = down[k];
    if (!d.feasible) continue;
    const bool takeDown =
        !a.feasible || (ties(d.value, a.value) ? detail::compareCuts(d.cuts, a.cuts) < 0
                                               : d.value > a.value);
    if (takeDown) up[k] = d;
  }
  return up;
}

}  // namespace binforge::adjacent_merge
