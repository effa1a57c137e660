// Copyright korvane authors.

#include "console/output.h"

#include "terminal/terminal.h"

namespace korvane::console {

bool Output::Decorated() const {
  const int own = decorated_.load(std::memory_order_relaxed);
  return own < 0 ? formatter_->Decorated.load(std::memory_order_relaxed) : own == 1;
}

formatter::FormatResult Output::WriteN(std::string_view data) {
  auto r = formatter_->Format(data, *writer_, Decorated());
  if (r.err.ok()) r.n = data.size();
  return r;
}

unsigned Output::Fd() const {
  auto* h = dynamic_cast<const io::FdHolder*>(writer_.get());
  return h ? h->Fd() : 0;
}

Status Output::Close() {
  auto* c = dynamic_cast<io::Closer*>(writer_.get());
  if (c == nullptr) return Status::OK();
  // The process's standard streams stay open whatever happens to their output.
  auto* h = dynamic_cast<const io::FdHolder*>(writer_.get());
  if (h != nullptr && h->Fd() <= 2) return Status::OK();
  return c->Close();
}

unsigned ConsoleOutput::Fd() const {
  unsigned fd = Stdout->Fd();
  return fd != 0 ? fd : Stderr->Fd();
}

void ConsoleOutput::SetFormatter(std::shared_ptr<formatter::OutputFormatter> f) {
  Stdout->SetFormatter(f);
  Stderr->SetFormatter(f);
  setupLogLevelStyle(*f);
}

void ConsoleOutput::SetDecorated(bool on) {
  Stdout->formatter()->Decorated = on;
  Stderr->formatter()->Decorated = on;
  Stdout->SetDecorated(on);
  Stderr->SetDecorated(on);
}

std::shared_ptr<ConsoleOutput> NewBufferedConsoleOutput(std::shared_ptr<io::Writer> out,
                                                        std::shared_ptr<io::Writer> err) {
  auto f = std::make_shared<formatter::OutputFormatter>();
  const bool outColours = terminal::ColorEnabled(out.get());
  const bool errColours = terminal::ColorEnabled(err.get());
  auto pair = std::make_shared<ConsoleOutput>(std::make_shared<Output>(std::move(out), f),
                                              std::make_shared<Output>(std::move(err), f));
  f->Decorated = outColours;
  pair->Stdout->SetDecorated(outColours);
  pair->Stderr->SetDecorated(errColours);
  f->SupportsAdvancedDecoration = terminal::HasPosixColorSupport();
  pair->SetFormatter(f);
  return pair;
}

unsigned Input::Fd() const {
  auto* h = dynamic_cast<const io::FdHolder*>(reader_.get());
  return h ? h->Fd() : 0;
}

void setupLogLevelStyle(formatter::OutputFormatter& f) {
  using formatter::NewSafeOutputFormatterStyle;
  f.SetStyle("logger_TRACE", NewSafeOutputFormatterStyle("white"));
  f.SetStyle("logger_DEBUG", NewSafeOutputFormatterStyle("white"));
  f.SetStyle("logger_INFO", NewSafeOutputFormatterStyle("green"));
  f.SetStyle("logger_NOTICE", NewSafeOutputFormatterStyle("blue"));
  f.SetStyle("logger_WARNING", NewSafeOutputFormatterStyle("cyan"));
  f.SetStyle("logger_ERROR", NewSafeOutputFormatterStyle("yellow"));
  f.SetStyle("logger_CRITICAL", NewSafeOutputFormatterStyle("red"));
  f.SetStyle("logger_ALERT", NewSafeOutputFormatterStyle("red"));
  f.SetStyle("logger_EMERGENCY", NewSafeOutputFormatterStyle("white", "red"));
}

}  // namespace korvane::console
