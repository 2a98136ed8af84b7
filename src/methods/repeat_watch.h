// Ends the runs that could only go on repeating themselves.
//
// The gradient-based drivers (conjugate gradients, variable metric, Newton)
// begin every cycle from a state that fixes the whole cycle: the point x,
// the value fx held for it and the saved point p of the failure handling.
// Everything else a cycle uses is set afresh at its start (the step 0.1, the
// metric, the direction from a fresh gradient) or written before it is read.
// So if a cycle starts from exactly the state that an earlier cycle of the
// same run started from, with the same providers installed, then for an
// objective and providers that answer the same point with the same values
// the run repeats those cycles for ever: its own tests cannot end it, since
// they did not end it the first time. That is what happens with tolerances
// of 0 or below (or a not-a-number one in the conjugate-gradient driver)
// once a run has come to rest: the line search accepts a step that moves no
// coordinate, the value does not change, and the next cycle computes what
// the last one did.
//
// The watch compares the state at every cycle start, bit for bit, with the
// state at the previous cycle start (which ends a run at rest after one
// repeated cycle) and with a checkpoint kept by Brent's cycle-finding scheme
// (R. P. Brent, "An improved Monte Carlo factorization algorithm", BIT 20,
// 1980), which ends a run that has fallen into a longer loop of states:
// with the checkpoint taken at cycles 1, 2, 4, 8, ... a loop of length L
// entered at cycle m is found by cycle 2·max(m, L) + L at the latest.
//
// A run ends there only while no iteration limit is set: with a limit the
// gate ends it anyway, after the number of iterations the limit gives. A
// trace in which a run ends by itself never repeats a state, so the watch
// changes none of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>


namespace valley {

class RepeatWatch {
 public:
  // One block for the two saved states: 2n doubles each (x and p). The
  // drivers allocate it after their own work storage, whose first vector
  // already refuses a negative n.
  explicit RepeatWatch(int n)
      : n_(static_cast<std::size_t>(n)), storage_(new double[4 * static_cast<long long>(n)]) {
    previous_.x = storage_.get();
    previous_.p = previous_.x + n_;
    checkpoint_.x = previous_.p + n_;
    checkpoint_.p = checkpoint_.x + n_;
  }

  // Called at every cycle start, before the gate, with the state the cycle
  // begins from. True when the run must end because it can only repeat.
  template <class Run>
  bool Repeating(const Run &run, const double *x, double fx, const double *p) {
    const std::uintptr_t g = run.Providers(0);
    const std::uintptr_t h = run.Providers(1);
    if (cycles_++ == 0) {
      Save(previous_, x, fx, p, g, h);
      Save(checkpoint_, x, fx, p, g, h);
      return false;
    }
    if ((Same(previous_, x, fx, p, g, h) || Same(checkpoint_, x, fx, p, g, h)) &&
        run.Unlimited())
      return true;
    Save(previous_, x, fx, p, g, h);
    if (++since_checkpoint_ == checkpoint_span_) {
      Save(checkpoint_, x, fx, p, g, h);
      checkpoint_span_ *= 2;
      since_checkpoint_ = 0;
    }
    return false;
  }

 private:
  struct State {
    double *x = nullptr, *p = nullptr;
    std::uint64_t fx = 0;
    std::uintptr_t grad = 0, hesse = 0;
  };

  void Save(State &s, const double *x, double fx, const double *p, std::uintptr_t g,
            std::uintptr_t h) {
    if (n_ > 0) {
      std::memcpy(s.x, x, n_ * sizeof(double));
      std::memcpy(s.p, p, n_ * sizeof(double));
    }
    s.fx = std::bit_cast<std::uint64_t>(fx);
    s.grad = g;
    s.hesse = h;
  }

  // Bit for bit: -0 differs from +0, and a not-a-number equals only the
  // same not-a-number, so equal states are states that compute alike.
  bool Same(const State &s, const double *x, double fx, const double *p, std::uintptr_t g,
            std::uintptr_t h) const {
    return s.fx == std::bit_cast<std::uint64_t>(fx) && s.grad == g && s.hesse == h &&
           (n_ == 0 || (std::memcmp(s.x, x, n_ * sizeof(double)) == 0 &&
                        std::memcmp(s.p, p, n_ * sizeof(double)) == 0));
  }

  std::size_t n_;
  std::unique_ptr<double[]> storage_;
  State previous_, checkpoint_;
  std::uint64_t cycles_ = 0;
  std::uint64_t checkpoint_span_ = 1, since_checkpoint_ = 0;
};

}  // namespace valley
