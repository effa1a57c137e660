// Copyright korvane authors.

#include "console/cursor.h"

#include <fmt/format.h>

namespace korvane::console {

// Without a writer every operation does nothing; write errors are dropped so a chain of calls goes
// on.
Cursor& Cursor::put(std::string_view seq) {
  if (Writer) (void)Writer->Write(seq);
  return *this;
}

// Each writes a CSI sequence with the count: MoveUp(3) writes ESC [ 3 A.
Cursor& Cursor::MoveUp(int lines) { return put(fmt::format("\x1b[{}A", lines)); }
Cursor& Cursor::MoveDown(int lines) { return put(fmt::format("\x1b[{}B", lines)); }
Cursor& Cursor::MoveRight(int columns) { return put(fmt::format("\x1b[{}C", columns)); }
Cursor& Cursor::MoveLeft(int columns) { return put(fmt::format("\x1b[{}D", columns)); }
Cursor& Cursor::MoveToColumn(int column) { return put(fmt::format("\x1b[{}G", column)); }
Cursor& Cursor::MoveToPosition(int column, int row) {
  return put(fmt::format("\x1b[{};{}H", row + 1, column));
}
// Both the DEC form (ESC 7) and the ANSI form (CSI s) are written, and RestorePosition writes the
// two matching forms in reverse order.
Cursor& Cursor::SavePosition() {
  return put(
      "\x1b"
      "7\x1b[s");
}
Cursor& Cursor::RestorePosition() {
  return put(
      "\x1b[u\x1b"
      "8");
}
Cursor& Cursor::Hide() { return put("\x1b[?25l"); }
Cursor& Cursor::Show() { return put("\x1b[?25h\x1b[?0c"); }
Cursor& Cursor::ClearLine() { return put("\r\x1b[2K"); }
Cursor& Cursor::ClearLineAfter() { return put("\x1b[K"); }
Cursor& Cursor::ClearOutput() { return put("\x1b[0J"); }
Cursor& Cursor::ClearScreen() { return put("\x1b[0J"); }

}  // namespace korvane::console
