// Copyright korvane authors.
//
// Cursor writes the fixed terminal control sequences that move the cursor and
// clear parts of the screen. A small value, copied freely; each operation
// writes one sequence, ignores write errors and returns the cursor so calls
// chain. Its writes do not take the markup formatter's lock.
#pragma once

#include <memory>

#include "base/io.h"

namespace korvane::console {

class Cursor {
 public:
  explicit Cursor(std::shared_ptr<io::Writer> w) : Writer(std::move(w)) {}

  std::shared_ptr<io::Writer> Writer;

  Cursor& MoveUp(int lines);
  Cursor& MoveDown(int lines);
  Cursor& MoveRight(int columns);
  Cursor& MoveLeft(int columns);
  Cursor& MoveToColumn(int column);
  // The row counts from 0; the column is written unchanged.
  Cursor& MoveToPosition(int column, int row);
  Cursor& SavePosition();
  Cursor& RestorePosition();
  Cursor& Hide();
  Cursor& Show();
  Cursor& ClearLine();
  Cursor& ClearLineAfter();
  Cursor& ClearOutput();
  // The same sequence as ClearOutput (erase below), not erase-whole-screen.
  Cursor& ClearScreen();

 private:
  Cursor& put(std::string_view seq);
};

}  // namespace korvane::console
