// SPDX-License-Identifier: MIT
// A test suite whose tests share one board, started once for the suite:
// for suites whose tests leave the board as they found it. `Suite` is the
// deriving fixture, so that each suite has a board of its own; Start gives
// how the board is started (by default, visiond without arguments).
#pragma once

#include <gtest/gtest.h>

#include "web_board.h"

namespace testing_support {

template <class Suite>
class SharedWebBoard : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        board_ = new WebBoard();
        Suite::start_board(*board_);
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }
    static void start_board(WebBoard &board) { board.start(); }
    WebBoard &board() { return *board_; }
    int port() { return board_->visiond().port(); }

  private:
    static WebBoard *board_;
};

template <class Suite>
WebBoard *SharedWebBoard<Suite>::board_ = nullptr;

}  // namespace testing_support
