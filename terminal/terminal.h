// Copyright korvane authors.
//
// Terminal and environment detection: whether a stream is a terminal, whether
// colours may be used, whether the process runs under a continuous-integration
// service, and the terminal's size. Everything reads the live environment and
// descriptors at each call; none of it caches. Safe from any thread as long as
// nobody changes the environment at the same time.
#pragma once

#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>

#include "base/io.h"

namespace korvane::terminal {

// True when the descriptor answers the terminal-attributes query.
bool IsTerminalFd(int fd);
// True when v offers Fd and that descriptor is a terminal; false for null.
bool IsTerminal(const io::FdHolder* v);
// Any other value: a terminal only when it offers Fd.
template <typename T>
bool IsTerminal(const T* v) {
  if constexpr (std::is_polymorphic_v<T>) {
    return IsTerminal(dynamic_cast<const io::FdHolder*>(v));
  } else {
    return false;
  }
}

// ANSICON not empty, ConEmuANSI == "ON", TERM == "xterm", or SHLVL not empty.
bool HasPosixColorSupport();
// Whether colour sequences may be written to fd: it is a terminal, NO_COLOR
// is unset or empty and TERM is not "dumb". A file or a pipe never gets
// colours, whatever the shell's variables say.
bool ColorEnabledFd(int fd);
// The same for a writer; one without a descriptor is no terminal.
bool ColorEnabled(const io::Writer* w);

// DEBIAN_FRONTEND == "noninteractive", or any known CI variable present (even empty).
bool IsCI();
// The known CI variables, in the order IsCI tests them.
std::span<const char* const> CIVariables();
// IsTerminal(v), and either not under CI or SHELL_INTERACTIVE is not empty.
bool IsInteractive(const io::FdHolder* v);
template <typename T>
bool IsInteractive(const T* v) {
  if constexpr (std::is_polymorphic_v<T>) {
    return IsInteractive(dynamic_cast<const io::FdHolder*>(v));
  } else {
    return false;
  }
}

// Width and height in cells of the first of standard error, output and input
// that answers with both above 0; 80 by 20 when none does.
std::pair<int, int> GetSize();
// The same over the given descriptors, in order.
std::pair<int, int> GetSizeOf(std::initializer_list<int> fds);

}  // namespace korvane::terminal
