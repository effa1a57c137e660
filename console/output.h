// Copyright korvane authors.
//
// Console outputs and input. Output passes every write through a markup
// formatter (usually shared); ConsoleOutput pairs the outputs of standard
// output and standard error over one formatter, whose lock serialises writes
// through both. Input wraps standard input with a flag that says whether the
// user can be asked questions. The fields are set while the program sets
// itself up (or by the framework before output begins) and only read after.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/io.h"
#include "console/cursor.h"
#include "console/formatter/formatter.h"

namespace korvane::console {

class Output final : public io::Writer, public io::FdHolder, public io::Closer {
 public:
  Output(std::shared_ptr<io::Writer> writer, std::shared_ptr<formatter::OutputFormatter> f)
      : writer_(std::move(writer)), formatter_(std::move(f)) {}

  // Renders the markup and writes it in one write. A caller that writes n bytes
  // sees success for all n; on a formatter or writer error nothing (or what the
  // writer managed) reached the destination.
  Status Write(std::string_view data) override { return WriteN(data).err; }
  // The same, with the formatter's visible count.
  formatter::FormatResult WriteN(std::string_view data);
  // The writer's descriptor, or 0 when it has none.
  unsigned Fd() const override;
  // Closes the writer when it can be closed (never descriptors 0-2).
  Status Close() override;

  const std::shared_ptr<io::Writer>& writer() const { return writer_; }
  const std::shared_ptr<formatter::OutputFormatter>& formatter() const { return formatter_; }
  void SetFormatter(std::shared_ptr<formatter::OutputFormatter> f) { formatter_ = std::move(f); }
  // Decorates this output's writes whatever the shared formatter says (its own
  // destination decides); until called, the formatter's switch applies.
  void SetDecorated(bool on) { decorated_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool Decorated() const;

 private:
  std::shared_ptr<io::Writer> writer_;
  std::shared_ptr<formatter::OutputFormatter> formatter_;
  std::atomic<int> decorated_{-1};  // -1: the formatter's switch
};

class ConsoleOutput final : public io::Writer, public io::FdHolder {
 public:
  ConsoleOutput(std::shared_ptr<Output> out, std::shared_ptr<Output> err)
      : Stdout(std::move(out)), Stderr(std::move(err)) {}

  const std::shared_ptr<Output> Stdout;
  const std::shared_ptr<Output> Stderr;

  Status Write(std::string_view data) override { return Stdout->Write(data); }
  // Stdout's descriptor when not 0, else Stderr's.
  unsigned Fd() const override;
  // Writes straight to Stdout's writer: cursor sequences bypass the markup.
  console::Cursor Cursor() const { return console::Cursor(Stdout->writer()); }
  // Both outputs use f; then the log-level styles are registered in it.
  void SetFormatter(std::shared_ptr<formatter::OutputFormatter> f);
  std::shared_ptr<formatter::OutputFormatter> GetFormatter() const { return Stdout->formatter(); }
  // Both outputs and the shared formatter.
  void SetDecorated(bool on);
};

// A pair over the two writers with one new shared formatter. Each output is
// decorated only when its own writer is a terminal that takes colours
// (terminal::ColorEnabled), so a redirected stream never gets colour codes.
std::shared_ptr<ConsoleOutput> NewBufferedConsoleOutput(std::shared_ptr<io::Writer> out,
                                                        std::shared_ptr<io::Writer> err);

class Input final : public io::Reader, public io::FdHolder {
 public:
  Input(std::shared_ptr<io::Reader> reader, bool interactive)
      : reader_(std::move(reader)), interactive_(interactive) {}

  Result<size_t> Read(char* buf, size_t n) override { return reader_->Read(buf, n); }
  unsigned Fd() const override;
  bool IsInteractive() const { return interactive_.load(std::memory_order_relaxed); }
  void SetInteractive(bool on) { interactive_.store(on, std::memory_order_relaxed); }

 private:
  std::shared_ptr<io::Reader> reader_;
  std::atomic<bool> interactive_;
};

// Registers the "logger_<LEVEL>" styles that the console log template uses.
void setupLogLevelStyle(formatter::OutputFormatter& f);

}  // namespace korvane::console
