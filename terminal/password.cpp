// Copyright korvane authors.

#include "terminal/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::terminal {

Result<std::string> ReadPassword(int fd) {
  struct termios old;
  if (::tcgetattr(fd, &old) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  std::string line;
  Status st;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Status(StatusCode::kIO, std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) st = Status(StatusCode::kEndOfStream, "EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (!st.ok()) return st;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvane::terminal
