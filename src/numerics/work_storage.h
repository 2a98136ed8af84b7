// Owners of the work storage that the methods allocate once per run.
//
// Every vector and matrix row is its own heap block, allocated in the order
// the method lists them and released explicitly in its documented order; the
// owners make sure that whatever ends a run (a normal exit, an exception from
// the host's objective, an allocation that fails half-way) releases every
// block exactly once. A negative n is outside the interface: `new double[n]`
// then throws std::bad_array_new_length before anything is touched.
#pragma once

#include <memory>

namespace valley {

// A vector of n doubles. The contents start indeterminate; every method fills
// its vectors before reading them. (n is a long for the packing buffer of the
// matrix products, some hundred times the order.)
class Vector {
 public:
  explicit Vector(long n) : data_(new double[n]) {}
  double *get() const noexcept { return data_.get(); }
  operator double *() const noexcept { return data_.get(); }
  void Release() noexcept { data_.reset(); }

 private:
  std::unique_ptr<double[]> data_;
};

// A list of n ints (the pivot list of the matrix inversion).
class IntVector {
 public:
  explicit IntVector(int n) : data_(new int[n]) {}
  int *get() const noexcept { return data_.get(); }
  void Release() noexcept { data_.reset(); }

 private:
  std::unique_ptr<int[]> data_;
};

// An n-by-n matrix held as n row pointers, each to its own row of n doubles:
// the layout the providers receive. The row-pointer array comes first; rows
// are allocated one at a time so that several matrices can interleave their
// rows in a documented order.
class RowMatrix {
 public:
  explicit RowMatrix(int n) : n_(n), rows_(new double *[n]()) {}
  RowMatrix(const RowMatrix &) = delete;
  RowMatrix &operator=(const RowMatrix &) = delete;
  ~RowMatrix() { ReleasePointers(); }

  void AllocateRow(int i) { rows_[i] = new double[n_]; }
  void AllocateRows() {
    for (int i = 0; i < n_; ++i) AllocateRow(i);
  }
  void ReleaseRow(int i) noexcept {
    delete[] rows_[i];
    rows_[i] = nullptr;
  }
  void ReleaseRows() noexcept {
    if (!rows_) return;
    for (int i = 0; i < n_; ++i) ReleaseRow(i);
  }
  // Releases any rows still held, then the row-pointer array.
  void ReleasePointers() noexcept {
    ReleaseRows();
    rows_.reset();
  }

  double **get() const noexcept { return rows_.get(); }
  operator double **() const noexcept { return rows_.get(); }
  double *operator[](int i) const noexcept { return rows_[i]; }

  void SetIdentity() noexcept {
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) rows_[i][j] = i == j ? 1.0 : 0.0;
  }

 private:
  int n_;
  std::unique_ptr<double *[]> rows_;
};

}  // namespace valley
