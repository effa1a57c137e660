// Copyright korvane authors.
#include "log/handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/text.h"
#include "log/formatter.h"

namespace korvane::log {

// Lower values are more severe: through kCritical the bound is 16 KiB, through kInfo 1 KiB, and
// below that 4 KiB.
size_t LineBound(Severity level) {
  if (level <= Severity::kCritical) return kLineBoundFailure;
  if (level <= Severity::kInfo) return kLineBound;
  return kLineBoundDetail;
}

std::string CutLine(std::string line, size_t max) {
  // Past this check the line is non-empty, so back() is valid.
  if (line.size() <= max) return line;
  const bool newline = line.back() == '\n';
  std::string mark = fmt::format("\u2026({} bytes)", line.size());
  if (newline) mark += '\n';
  // For a 2000-byte line ending in a newline, the mark "…(2000 bytes)\n" is 3+12+1 = 16 bytes.
  // With max 1024, room is 1008. If max is smaller than the mark, room is 0 and only the mark
  // remains.
  const size_t room = max > mark.size() ? max - mark.size() : 0;
  // A new string: the cut one would keep the whole line's buffer.
  std::string out(line, 0,
                  text::CutPoint(std::string_view(line).substr(0, line.size() - newline), room));
  out += mark;
  return out;
}

std::shared_ptr<Formatter> Handler::GetFormatter() const {
  ReaderLock lock(mu_);
  return formatter_;
}

void Handler::SetFormatter(std::shared_ptr<Formatter> f) {
  WriterLock lock(mu_);
  formatter_ = std::move(f);
}

void Handler::PushProcessor(std::shared_ptr<Processor> p) {
  WriterLock lock(mu_);
  processors_.push_front(std::move(p));
}

Status Handler::PopProcessor() {
  WriterLock lock(mu_);
  if (processors_.empty()) return Error("Processors stack is empty");
  processors_.pop_front();
  return Status::OK();
}

// The stack is copied under the read lock and run without it. A processor can therefore push or
// pop processors, or change the formatter, without deadlocking. The most recently pushed processor
// runs first.
void Handler::Process(Record* record) {
  std::deque<std::shared_ptr<Processor>> procs;
  {
    ReaderLock lock(mu_);
    if (processors_.empty()) return;
    procs = processors_;
  }
  for (auto& p : procs) p->Process(record);
}

void Handler::Prepare(Record* record) {
  Process(record);
  std::shared_ptr<Formatter> f = GetFormatter();
  // The read-locked check is repeated under the writer lock, so racing first records install a
  // single default formatter.
  if (!f) {
    WriterLock lock(mu_);
    if (!formatter_) formatter_ = NewSimpleLineFormatter();
    f = formatter_;
  }
  f->Format(record);
  if (cut_.load(std::memory_order_relaxed)) {
    const size_t bound = LineBound(record->Level);
    if (record->Formatted.size() > bound) {
      record->Formatted = CutLine(std::move(record->Formatted), bound);
    }
  }
}

writeCloserHandler::writeCloserHandler(std::unique_ptr<io::WriteCloser> wc, Severity level)
    : base_(level), wc_(std::move(wc)) {}

void writeCloserHandler::Handle(Record record) {
  // Formatting runs outside wc_mu_, so threads prepare records in parallel and only the write is
  // serialized. Write errors are ignored, and a sink moved away leaves nothing to write.
  base_.Prepare(&record);
  MutexLock lock(wc_mu_);
  if (wc_) (void)wc_->Write(record.Formatted);
}

void writeCloserHandler::Close() {
  MutexLock lock(wc_mu_);
  if (wc_) (void)wc_->Close();
}

Status writeCloserHandler::Remap(std::unique_ptr<io::WriteCloser> wc) {
  std::unique_ptr<io::WriteCloser> old;
  {
    MutexLock lock(wc_mu_);
    old = std::move(wc_);
    wc_ = std::move(wc);
  }
  // The old sink is closed after the lock is released, so a slow close does not block writers.
  // Without an old sink the result is OK.
  return old ? old->Close() : Status::OK();
}

std::shared_ptr<writeCloserHandler> NewWriteCloserHandler(std::unique_ptr<io::WriteCloser> wc,
                                                          Severity level) {
  return std::make_shared<writeCloserHandler>(std::move(wc), level);
}

std::shared_ptr<writeCloserHandler> NewStderrHandler(Severity level) {
  // Passing false keeps standard error from being closed by Close.
  return NewWriteCloserHandler(NewFdWriteCloser(STDERR_FILENO, false), level);
}

namespace {

// Adapts a callable to Processor, so Process just forwards the record to it.
class FuncProcessor final : public Processor {
 public:
  explicit FuncProcessor(std::function<void(Record*)> fn) : process_(std::move(fn)) {}
  void Process(Record* r) override { process_(r); }

 private:
  std::function<void(Record*)> process_;
};

}  // namespace

std::unique_ptr<io::WriteCloser> NewFdWriteCloser(int fd, bool owned) {
  return std::make_unique<io::File>(fd, owned);
}

std::unique_ptr<io::WriteCloser> NewStringWriteCloser(std::string* out) {
  return std::make_unique<io::StringWriter>(out);
}

std::shared_ptr<Processor> NewProcessor(std::function<void(Record*)> fn) {
  return std::make_shared<FuncProcessor>(std::move(fn));
}

}  // namespace korvane::log
