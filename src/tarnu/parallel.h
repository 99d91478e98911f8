// Work over independent records split across two threads for large vaults.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>

namespace tarnu {

// Below this many records a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_RECORDS = 512;

// Calls run(from, to) over [0, n): on two threads when n is large, else on the
// calling thread. The outcome is that of one sequential pass: when both halves
// fail, the first half's exception (the earlier record's) is the one thrown.
template <class Run>
void split_in_two(std::size_t n, Run&& run) {
  if (n < PARALLEL_MIN_RECORDS) {
    run(std::size_t{0}, n);
    return;
  }
  std::exception_ptr first_error, second_error;
  std::thread helper([&] {
    try {
      run(n / 2, n);
    } catch (...) {
      second_error = std::current_exception();
    }
  });
  try {
    run(std::size_t{0}, n / 2);
  } catch (...) {
    first_error = std::current_exception();
  }
  helper.join();
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace tarnu
