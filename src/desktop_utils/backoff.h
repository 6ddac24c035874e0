// Exponential retry delays with a cap, jitter and a total time budget.
//
// Delay n (from 0) is min(scalar × base^n + offset, limit), varied by ± jitter_ratio / 2 of
// itself; the iteration ends once the delays handed out add up to the budget (`timeout`). The
// budget is checked before each delay, not clipped, so the last delay may carry the total beyond
// it. Owned by one retry condition and used by one thread at a time; no lock.
//
//   Backoff backoff(1.0, 2.0, 0.0, std::nullopt, 60.0);
//   while (auto delay = backoff.next()) wait(*delay);
//   for (double delay : backoff) ...            // the same, as a range
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace quarn {

class Backoff {
 public:
  // Uniform in [0, 1); tests pass a fixed source.
  using RandomSource = std::function<double()>;

  // Raises ValueError on the first invalid argument, in the order of the parameters
  // (the budget is checked against the first delay before jitter, scalar + offset).
  Backoff(double delay_scalar, double delay_exponent_base, double delay_offset,
          std::optional<double> delay_limit = std::nullopt, std::optional<double> timeout = std::nullopt,
          double jitter_ratio = 1.0, RandomSource random_source = {});

  // The next delay in seconds, or no value once the budget is used up.
  std::optional<double> next();

  double accumulated_delay() const { return accumulated_delay_; }
  std::size_t backoff_count() const { return backoff_count_; }

  // "delay_scalar {}, delay_exponent_base {}, delay_offset {}, max delay {}" (the last: the budget).
  std::string to_string() const;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = const double&;

    iterator() = default;
    explicit iterator(Backoff* backoff) : backoff_(backoff) { ++*this; }
    const double& operator*() const { return current_; }
    iterator& operator++() {
      auto delay = backoff_->next();
      if (delay)
        current_ = *delay;
      else
        backoff_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.backoff_ == b.backoff_; }

   private:
    Backoff* backoff_ = nullptr;
    double current_ = 0.0;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  double delay_scalar_;
  double delay_exponent_base_;
  double delay_offset_;
  std::optional<double> delay_limit_;
  std::optional<double> timeout_;
  double jitter_ratio_;
  RandomSource random_source_;
  double accumulated_delay_ = 0.0;
  std::size_t backoff_count_ = 0;
};

// A Backoff from a configured triple (first delay, multiplier, total budget): offset 0, no cap,
// the default jitter. `Specs` is the configuration's BackOffSpecs record.
template <typename Specs>
Backoff backoff_from_specs(const Specs& specs) {
  return Backoff(specs.delay_in_seconds, specs.backoff_multiplier, 0.0, std::nullopt, specs.max_delay_in_seconds);
}

}  // namespace quarn
