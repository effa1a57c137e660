// Copyright korvane authors.

#include "dumper/dumper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/text.h"
#include "dumper/renderers.h"

namespace korvane::dumper {
namespace {

// In dumpCustom, a rendered line longer than this many bytes stops the copy and adds the comment
// "Invalid input: token too long".
constexpr size_t kMaxCustomLine = 64 * 1024;

// Maps a type's text to its custom renderer. The function-local static is built once, with the
// built-in renderers, on first use.
std::map<std::string, DumpFunc>& registry() {
  static std::map<std::string, DumpFunc> r = [] {
    std::map<std::string, DumpFunc> m;
    registerBuiltinRenderers(m);
    return m;
  }();
  return r;
}

// These kinds show the type name around the number, as int8(7), at top level or under an
// interface; elsewhere the type goes into a trailing comment. Plain kInt is not among them.
bool isSizedInt(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return true;
    default:
      return false;
  }
}

// Kinds with an identity, which mapPointers tracks and handleCircularRef labels as pN.
bool isReferenceLike(Kind k) {
  switch (k) {
    case Kind::kMap:
    case Kind::kSlice:
    case Kind::kPointer:
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      return true;
    default:
      return false;
  }
}

// to_chars on a float gives the shortest text that reads back to the same float, so 0.1f prints as
// 0.1 and not as the long expansion of its widened double.
std::string formatFloat32(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string formatNumber(double f) { return text::FormatFloat(f); }

// A string key's text, for sorting; other keys compare equal.
bool keyLess(const Value& a, const Value& b) {
  // Only maps keyed by strings come out in key order. Other keys compare equal, so the stable sort
  // leaves them in entry order.
  if (a.kind() != Kind::kString || b.kind() != Kind::kString) return false;
  return a.str() < b.str();
}

// Returns indices into entries. mapPointers and dumpMap both walk this order, so the
// shared-reference pass sees map values in the order they are printed.
std::vector<size_t> sortedKeys(const Value& m) {
  std::vector<size_t> idx(m.entries().size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return keyLess(m.entries()[a].first, m.entries()[b].first);
  });
  return idx;
}

class BufferWriter final : public io::Writer {
 public:
  Status Write(std::string_view d) override {
    buf.append(d);
    return Status::OK();
  }
  std::string buf;
};

}  // namespace

// Each style name maps to ANSI SGR parameters, which style() wraps as ESC[<params>m text ESC[m.
const Styles& ColorStyles() {
  static const Styles s = {
      {"const", "1;38;5;208"}, {"num", "1;38;5;38"}, {"str", "1;38;5;113"},
      {"note", "38;5;38"},     {"meta", "38;5;170"}, {"ref", "38;5;245"},
  };
  return s;
}

// Keyed by the sample's type text, so every value of that exact type uses fn. An invalid sample is
// ignored, and a later call for the same type, built-in or not, replaces the earlier renderer.
void RegisterCustomDumper(const Value& sample, DumpFunc fn) {
  if (!sample.valid()) return;
  registry()[sample.type()->text] = std::move(fn);
}

void FdumpColor(io::Writer& w, const std::vector<Value>& values, std::string_view caller) {
  fdump(w, ColorStyles(), values, caller);
}

void Fdump(io::Writer& w, const std::vector<Value>& values, std::string_view caller) {
  static const Styles none;
  fdump(w, none, values, caller);
}

void defaultDump(const std::vector<Value>& values) {
  Fdump(*io::Stdout(), values);
  (void)io::Stdout()->Write("\n");
}

void fdump(io::Writer& w, const Styles& styles, const std::vector<Value>& values,
           std::string_view caller) {
  registry();  // built-in renderers are in place before the first dump
  // Each value gets a fresh State, so pointer numbers and pending comments never carry over.
  // mapPointers must run before Dump, because handleCircularRef only labels references it
  // recorded.
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) (void)w.Write("\n");
    State s(&w, &styles);
    s.mapPointers(values[i]);
    s.lastCaller_ = std::string(caller);
    s.Dump(values[i]);
  }
}

// ---- State operations ----

void State::AddComment(std::string c) {
  if (!c.empty()) comments_.push_back(std::move(c));
}

Status State::Write(std::string_view data) { return w_->Write(data); }

void State::Pad() {
  if (depth_ > 0) (void)Write(std::string(static_cast<size_t>(depth_) * 2, ' '));
}

bool State::ForceNewLines(bool on) {
  bool prev = forceNewLines_;
  forceNewLines_ = on;
  return prev;
}

// Hands back the pending comments and empties the list. dumpPointer and dumpCustom set them aside
// this way and add them back afterwards, so they follow the comments the nested value leaves.
std::vector<std::string> State::ResetComments() {
  std::vector<std::string> c;
  c.swap(comments_);
  return c;
}

// Only the writer is swapped. Depth and comments stay shared, so what fn writes lands in buf while
// any comments it adds remain pending on this State.
std::string State::WithTempBuffer(const std::function<void(State&)>& fn) {
  BufferWriter buf;
  io::Writer* saved = w_;
  w_ = &buf;
  fn(*this);
  w_ = saved;
  return std::move(buf.buf);
}

// An unknown or empty style leaves the text as it is; with ColorStyles, style("num", "42") becomes
// ESC[1;38;5;38m42ESC[m.
std::string State::style(std::string_view name, std::string_view text) const {
  auto it = styles_->find(std::string(name));
  if (it == styles_->end() || it->second.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[m", it->second, text);
}

std::string State::formatComments() { return " // " + text::Join(comments_, ", "); }

// A sized integer or float32 puts its type name first, and a nil pointer puts "&" plus its element
// type first. For example, an int8 field holding 5 below top level ends as "5, // int8".
std::string State::DumpStructComments(const Value& v) {
  std::string typeComment;
  if (isSizedInt(v.kind()) || v.kind() == Kind::kFloat32) {
    typeComment = style("meta", v.type()->text);
  } else if (v.kind() == Kind::kPointer && v.isNull()) {
    typeComment = style("meta", "&" + v.type()->elem->text);
  }
  if (!typeComment.empty()) comments_.insert(comments_.begin(), typeComment);
  if (comments_.empty()) return {};
  std::string out = formatComments();
  comments_.clear();
  return out;
}

// The type name wraps the number only at depth 0 or inside an interface: int8 7 is int8(7) there
// and plain 7 elsewhere.
void State::DumpScalar(std::string_view number, std::string_view typeName, bool typed) {
  if (typed && (depth_ == 0 || forceDumpTypeInstantiation_)) {
    (void)Write(style("meta", typeName) + "(" + style("num", number) + ")");
  } else {
    (void)Write(style("num", number));
  }
}

void State::DumpString(std::string_view s) {
  (void)Write(style("const", "\"") + style("str", s) + style("const", "\""));
}

void State::DumpComplex(const Value& v) {
  std::string inner;
  // A zero imaginary part leaves only the real part; otherwise both parts go inside complex(...),
  // and a complex64 wraps either form in its type text.
  if (v.imag() != 0 || std::isnan(v.imag())) {
    inner = style("meta", "complex") + "(" + formatNumber(v.real()) + ", " +
            formatNumber(v.imag()) + ")";
  } else {
    inner = formatNumber(v.real());
  }
  if (v.kind() == Kind::kComplex64) inner = v.type()->text + "(" + inner + ")";
  (void)Write(inner);
}

// An anonymous struct has no name, so its full type text is written and the comment "anonymous
// struct" is added. A named struct shows module.name, or just name when it has no module.
void State::DumpStructType(const TypePtr& t) {
  if (t->name.empty()) {
    (void)Write(style("note", t->text));
    AddComment("anonymous struct");
  } else {
    (void)Write(style("note", t->module.empty() ? t->name : t->module + "." + t->name));
  }
}

// Writes one field per line: padding, "name: ", the value, then a comma and whatever comments the
// value left pending.
void State::DumpStructField(std::string_view name, const Value& v) {
  Pad();
  (void)Write(std::string(name) + ": ");
  Dump(v);
  (void)Write("," + DumpStructComments(v) + "\n");
}

void State::Dump(const Value& v) { dumpVal(v); }

// ---- The shared-reference pass ----

void State::mapPointers(const Value& root) {
  // seen holds identities met once. Meeting an identity a second time gives it the next number, so
  // the first reference found shared is p0.
  std::map<uintptr_t, bool> seen;
  int next = 0;
  // An explicit stack: deep structures must not exhaust the call stack.
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (!v->valid()) continue;
    // Only non-null references are tracked, so nil values never get a number.
    if (isReferenceLike(v->kind()) && v->identity() != 0) {
      uintptr_t id = v->identity();
      // A numbered or already-seen identity is not expanded again, so each reference-like node is
      // walked once and cycles end.
      if (pointers_.count(id)) continue;
      if (seen.count(id)) {
        pointers_[id] = {next++, false};
        continue;
      }
      seen[id] = true;
    }
    std::vector<const Value*> children;
    switch (v->kind()) {
      case Kind::kArray:
      case Kind::kSlice:
        if (!v->isNull()) {
          for (const auto& e : v->elems()) children.push_back(&e);
        }
        break;
      case Kind::kPointer:
      case Kind::kInterface:
        if (v->target()) children.push_back(v->target().get());
        break;
      case Kind::kMap:
        if (!v->isNull()) {
          for (size_t i : sortedKeys(*v)) children.push_back(&v->entries()[i].second);
        }
        break;
      case Kind::kStruct:
        if (v->hasFields()) {
          for (const auto& f : v->fields()) children.push_back(&f.value);
        }
        break;
      default:
        break;
    }
    // Visit children in order: the stack takes them reversed.
    for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
  }
}

// The first dump of a numbered reference marks it visited and, for a pointer, leaves its name for
// dumpPointer's comment. Every later dump writes only pN and returns true.
bool State::handleCircularRef(const Value& v) {
  if (!isReferenceLike(v.kind())) return false;
  auto it = pointers_.find(v.identity());
  if (it == pointers_.end() || v.identity() == 0) return false;
  if (it->second.visited) {
    (void)Write(style("ref", fmt::format("p{}", it->second.idx)));
    return true;
  }
  it->second.visited = true;
  if (v.kind() == Kind::kPointer) currentPointerName_ = fmt::format("p{}", it->second.idx);
  return false;
}

// ---- Rendering ----

void State::dumpVal(const Value& v) {
  // Checks run in this order: shared references, invalid values, the value's own Dump, a
  // registered renderer for its type text, then the kind.
  if (handleCircularRef(v)) return;
  if (!v.valid()) {
    (void)Write("<invalid>");
    return;
  }
  if (v.dumpable()) {
    auto d = v.dumpable();
    dumpCustom(v, [d](State& s) { d->Dump(s); });
    return;
  }
  auto& reg = registry();
  if (auto it = reg.find(v.type()->text); it != reg.end()) {
    DumpFunc fn = it->second;
    dumpCustom(v, [fn, &v](State& s) { fn(s, v); });
    return;
  }
  const std::string& tt = v.type()->text;
  switch (v.kind()) {
    case Kind::kBool:
      (void)Write(style("const", v.boolean() ? "true" : "false"));
      return;
    case Kind::kInt:
      DumpScalar(std::to_string(v.integer()), tt, false);
      return;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      DumpScalar(std::to_string(v.integer()), tt, true);
      return;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      DumpScalar(std::to_string(v.uinteger()), tt, true);
      return;
    case Kind::kUintptr:
      (void)Write(fmt::format("{}(0x{:x})", tt, v.uinteger()));
      return;
    case Kind::kFloat32:
      DumpScalar(formatFloat32(static_cast<float>(v.real())), tt, true);
      return;
    case Kind::kFloat64:
      DumpScalar(formatNumber(v.real()), tt, false);
      return;
    case Kind::kComplex64:
    case Kind::kComplex128:
      DumpComplex(v);
      return;
    case Kind::kArray:
      dumpElements(v, style("meta", fmt::format("[{}]", v.type()->len)) +
                          style("meta", v.type()->elem->text));
      break;
    case Kind::kSlice: {
      std::string head = "[]" + style("meta", v.type()->elem->text);
      // A nil slice writes nil and moves its type, as []elem, into a pending comment.
      if (v.isNull()) {
        AddComment(head);
        (void)Write(style("ref", "nil"));
      } else {
        dumpElements(v, head);
      }
      break;
    }
    case Kind::kChan: {
      const char* dir = v.type()->dir == ChanDir::kRecv   ? "<-chan"
                        : v.type()->dir == ChanDir::kSend ? "chan<-"
                                                          : "chan";
      std::string typeText = style("note", dir) + " " + style("meta", v.type()->elem->text);
      // An open channel shows its capacity only when it is above zero: make(chan int, 4), but
      // make(chan int) when unbuffered.
      if (v.isNull()) {
        AddComment(typeText);
        (void)Write(style("ref", "nil"));
      } else {
        (void)Write("make(" + typeText + (v.cap() > 0 ? fmt::format(", {}", v.cap()) : "") + ")");
      }
      break;
    }
    case Kind::kFunc: {
      std::string typeText = style("meta", tt);
      if (v.isNull()) {
        AddComment(typeText);
        (void)Write(style("ref", "nil"));
      } else {
        (void)Write(typeText);
      }
      break;
    }
    case Kind::kInterface:
      if (v.isNull()) {
        (void)Write(style("ref", "nil"));
      } else {
        // The dynamic value is dumped with forced type names, so a typed number inside an
        // interface keeps its wrapper at any depth. The flag is restored afterwards for the values
        // that follow.
        bool prev = forceDumpTypeInstantiation_;
        forceDumpTypeInstantiation_ = true;
        dumpVal(*v.target());
        forceDumpTypeInstantiation_ = prev;
      }
      return;
    case Kind::kMap:
      if (v.isNull()) {
        AddComment(style("note", "map") + "[" + style("meta", v.type()->key->text) + "]" +
                   style("meta", v.type()->elem->text));
        (void)Write(style("ref", "nil"));
      } else {
        dumpMap(v);
      }
      break;
    case Kind::kPointer:
      if (v.isNull()) {
        (void)Write(style("ref", "nil"));
      } else {
        // Returns without the top-level flush, so the address comment stays pending for the
        // pointee; a struct, for example, writes it after its opening brace.
        dumpPointer(v);
        return;
      }
      break;
    case Kind::kString:
      DumpString(v.str());
      return;
    case Kind::kStruct:
      if (v.hasFields()) {
        dumpStruct(v);
      } else {
        (void)Write("<invalid>");
      }
      return;
    case Kind::kUnsafePointer:
      (void)Write(fmt::format("unsafe.Pointer(uintptr(0x{:x}))", v.identity()));
      return;
    case Kind::kInvalid:
      (void)Write("<invalid>");
      return;
  }
  // Only kinds that break out of the switch reach here. At top level their pending comments, such
  // as a slice's len=N, are written at once.
  if (depth_ == 0) (void)Write(DumpStructComments(v));
}

// Elements share a line a space apart, except at indices divisible by 30, which start a padded new
// line when there are more than 30 elements. forceNewLines gives each element its own line. Three
// elements give {1, 2, 3,}.
void State::breakLineIfNecessary(size_t length, size_t i) {
  if (i % 30 != 0 && !forceNewLines_) {
    (void)Write(" ");
    return;
  }
  if (length > 30 || forceNewLines_) {
    (void)Write("\n");
    Pad();
  }
}

void State::dumpElements(const Value& v, const std::string& head) {
  const auto& elems = v.elems();
  (void)Write(head + "{");
  // Only pending comments are written early: with none, " // " would stand alone.
  if (!comments_.empty() && (elems.size() >= 60 || forceNewLines_)) {
    (void)Write(formatComments());
    comments_.clear();
  }
  // A slice's length becomes a pending comment for the enclosing field or the top-level flush.
  if (v.kind() == Kind::kSlice) AddComment(fmt::format("len={}", elems.size()));
  depth_++;
  for (size_t i = 0; i < elems.size(); i++) {
    breakLineIfNecessary(elems.size(), i);
    dumpVal(elems[i]);
    (void)Write(",");
  }
  depth_--;
  // Index 0 puts the closing brace on its own line exactly when the first element got one.
  breakLineIfNecessary(elems.size(), 0);
  (void)Write("}");
}

void State::dumpMap(const Value& v) {
  const auto& entries = v.entries();
  (void)Write(style("note", "map") + "[" + style("meta", v.type()->key->text) + "]" +
              style("meta", v.type()->elem->text) + "{");
  depth_++;
  size_t i = 0;
  for (size_t k : sortedKeys(v)) {
    breakLineIfNecessary(entries.size(), i++);
    dumpVal(entries[k].first);
    (void)Write(": ");
    dumpVal(entries[k].second);
    (void)Write(",");
  }
  depth_--;
  breakLineIfNecessary(entries.size(), 0);
  (void)Write("}");
}

// Comments pending before the pointer are set aside, so the pointee sees only the pointer's own
// comment, e.g. "p0 (0x0000002a)" for shared pointer 0 at address 0x2a.
void State::dumpPointer(const Value& v) {
  std::vector<std::string> saved = ResetComments();
  std::string comment;
  if (!currentPointerName_.empty()) {
    comment = style("ref", currentPointerName_ + " ");
    currentPointerName_.clear();
  }
  comment += "(" + style("ref", fmt::format("0x{:08x}", v.identity())) + ")";
  comments_.push_back(std::move(comment));
  (void)Write("&");
  dumpVal(*v.target());
  for (auto& c : saved) AddComment(std::move(c));
}

void State::dumpStruct(const Value& v) {
  DumpStructType(v.type());
  (void)Write("{" + DumpStructComments(v) + "\n");
  depth_++;
  for (const auto& f : v.fields()) {
    // Unexported fields appear only when the caller passed to fdump names the struct's module.
    if (f.exported || (!lastCaller_.empty() && lastCaller_ == v.type()->module))
      DumpStructField(f.name, f.value);
  }
  depth_--;
  Pad();
  (void)Write("}");
}

// The renderer runs one level deeper into a buffer. Each of its lines then loses trailing spaces,
// tabs and carriage returns and ends with a newline before being written inside Type{...}.
void State::dumpCustom(const Value& v, const std::function<void(State&)>& render) {
  std::vector<std::string> saved = ResetComments();
  depth_++;
  std::string rendered = WithTempBuffer(render);
  std::string reemitted;
  size_t pos = 0;
  while (pos < rendered.size()) {
    size_t nl = rendered.find('\n', pos);
    size_t end = nl == std::string::npos ? rendered.size() : nl;
    std::string_view line(rendered.data() + pos, end - pos);
    if (line.size() > kMaxCustomLine) {
      // A line over kMaxCustomLine ends the copy: it and all later lines are dropped, and the
      // comment explains why.
      AddComment("Invalid input: token too long");
      break;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                             line.back() == '\r')) {
      line.remove_suffix(1);
    }
    reemitted.append(line);
    reemitted += '\n';
    pos = nl == std::string::npos ? rendered.size() : nl + 1;
  }
  // Comments pending before the call follow the renderer's own, and all of them are written after
  // the opening brace.
  for (auto& c : saved) AddComment(std::move(c));
  DumpStructType(v.type());
  (void)Write("{" + DumpStructComments(v) + "\n" + reemitted);
  depth_--;
  Pad();
  (void)Write("}");
}

}  // namespace korvane::dumper
