// The fixture of the front-end tests: every test starts from the run state
// as the library initialises it and must leave it so, since restoring what
// a call installed is part of what the front end promises. After the check
// the state is reset anyway, so that one failing test does not fail the
// rest.
#pragma once

#include <gtest/gtest.h>

#include "valley.h"

class PristineRunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ExpectPristine(); }
  void TearDown() override {
    ExpectPristine();
    SetMaxIteration(0);
    SetMinimizeCallBack(nullptr);
    SetGrad(Grad);
    SetHesse(Hesse);
    AllowMinimize();
  }
  static void ExpectPristine() {
    EXPECT_EQ(maxiteration, 0);
    EXPECT_EQ(Minimize_callback, nullptr);
    EXPECT_EQ(grad, &Grad);
    EXPECT_EQ(hesse, &Hesse);
    EXPECT_EQ(minimize_stop, 0);
  }
};
