// A thread that ends inside a front-end run: pthread_exit from the
// objective or from the progress callable, a pthread_cancel that the
// objective acts on (pthread_testcancel), or pthread_exit inside a run that
// the objective started. The unwinding that ends the thread
// passes through the header's trampolines and the library; only that thread
// ends, everything the call allocated is released on the way (counted here
// by this executable's operator new and delete; the asan preset's
// LeakSanitizer checks the same), and a later run is the run a clean
// process makes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "valley.hpp"

namespace {

// The allocations of one worker thread: counted only there, so that what
// gtest and the main thread do is left out.
struct Allocations {
  std::atomic<long> made{0}, released{0};
};
thread_local Allocations *counted = nullptr;

void *Allocate(std::size_t size) {
  if (counted) ++counted->made;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void Release(void *p) noexcept {
  if (!p) return;
  if (counted) ++counted->released;
  std::free(p);
}

}  // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }

namespace {

enum class Way { exit_in_objective, exit_in_progress, cancel_in_objective, exit_in_nested_run };
const char *Name(Way w) {
  switch (w) {
    case Way::exit_in_objective: return "pthread_exit in the objective";
    case Way::exit_in_progress: return "pthread_exit in the progress callable";
    case Way::cancel_in_objective: return "pthread_cancel acted on in the objective";
    case Way::exit_in_nested_run: return "pthread_exit in a run started by the objective";
  }
  return "";
}

// The objective's evaluation, and the gate, at which the thread ends: both
// inside the first iterations of every method.
constexpr long long kAtEvaluation = 12;
constexpr int kAtGate = 2;

double Rosenbrock(valley::point p) {
  const double a = p[1] - p[0] * p[0], b = 1 - p[0];
  return 100 * a * a + b * b;
}

struct Job {
  Job(valley::method m, Way w) : method(m), way(w) {}
  valley::method method;
  Way way;
  Allocations allocations;
  std::atomic<bool> waiting_for_cancel{false};
  std::atomic<bool> returned{false};  // minimize came back (it must not)
  std::atomic<bool> unwound{false};   // an object on the thread's stack was destroyed
  long long evaluations = 0, gates = 0;
};

void *Worker(void *arg) {
  Job &job = *static_cast<Job *>(arg);
  counted = &job.allocations;
  struct Guard {
    Job &job;
    ~Guard() { job.unwound = true; }
  } guard{job};
  std::vector<double> x{-1.2, 1.0};
  valley::options o;
  o.progress = [&job](const valley::progress_info &) {
    if (++job.gates == kAtGate && job.way == Way::exit_in_progress) pthread_exit(&job);
    return valley::control::proceed;
  };
  valley::minimize(job.method, [&job](valley::point p) {
    if (++job.evaluations == kAtEvaluation) {
      if (job.way == Way::exit_in_objective) pthread_exit(&job);
      if (job.way == Way::cancel_in_objective) {
        job.waiting_for_cancel = true;
        for (;;) {
          pthread_testcancel();
          sched_yield();
        }
      }
      if (job.way == Way::exit_in_nested_run) {
        // Both calls, the inner and the outer, are left by the unwinding.
        std::vector<double> y{2.0, -1.0};
        int inner = 0;
        valley::minimize(valley::method::fletcher, [&inner, &job](valley::point q) {
          if (++inner == 5) pthread_exit(&job);
          return Rosenbrock(q);
        }, y);
      }
    }
    return Rosenbrock(p);
  }, x, o);
  job.returned = true;
  return nullptr;
}

struct Clean {
  valley::result result;
  std::vector<double> x;
};

Clean CleanRun(valley::method m) {
  Clean c{{}, {-1.2, 1.0}};
  valley::options o;
  o.progress = [](const valley::progress_info &) { return valley::control::proceed; };
  c.result = valley::minimize(m, Rosenbrock, c.x, o);
  return c;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ForcedUnwinding, EndsOnlyTheThreadReleasesTheCallAndLeavesLaterRunsExact) {
  const int methods = valley_method_count();
  ASSERT_GT(methods, 0);
  for (int m = 0; m < methods; ++m) {
    const auto method = static_cast<valley::method>(m);
    const Clean reference = CleanRun(method);
    ASSERT_GT(reference.result.evaluations, kAtEvaluation) << valley::to_string(method);
    for (const Way way : {Way::exit_in_objective, Way::exit_in_progress, Way::cancel_in_objective,
                          Way::exit_in_nested_run}) {
      SCOPED_TRACE(std::string(valley::to_string(method)) + ", " + Name(way));
      Job job{method, way};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, Worker, &job), 0);
      if (way == Way::cancel_in_objective) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!job.waiting_for_cancel && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        ASSERT_TRUE(job.waiting_for_cancel) << "the objective never reached its cancellation point";
        ASSERT_EQ(pthread_cancel(thread), 0);
      }
      void *ended_with = nullptr;
      ASSERT_EQ(pthread_join(thread, &ended_with), 0);

      EXPECT_EQ(ended_with, way == Way::cancel_in_objective ? PTHREAD_CANCELED
                                                            : static_cast<void *>(&job));
      EXPECT_FALSE(job.returned);
      EXPECT_TRUE(job.unwound);
      if (way == Way::exit_in_progress) {
        EXPECT_EQ(job.gates, kAtGate);
      } else {
        EXPECT_EQ(job.evaluations, kAtEvaluation);
      }
      // The point, the options' callables and the library's storage were
      // all allocated, and all released by the unwinding.
      EXPECT_GT(job.allocations.made.load(), 3);
      EXPECT_EQ(job.allocations.made.load(), job.allocations.released.load());

      const Clean later = CleanRun(method);
      EXPECT_TRUE(SameBits(later.result.value, reference.result.value));
      EXPECT_TRUE(SameBits(later.x[0], reference.x[0]) && SameBits(later.x[1], reference.x[1]));
      EXPECT_EQ(later.result.status, reference.result.status);
      EXPECT_EQ(later.result.end, reference.result.end);
      EXPECT_EQ(later.result.iterations, reference.result.iterations);
      EXPECT_EQ(later.result.evaluations, reference.result.evaluations);
      EXPECT_EQ(later.result.gradient_calls, reference.result.gradient_calls);
      EXPECT_EQ(later.result.message, reference.result.message);
    }
  }
}

}  // namespace
