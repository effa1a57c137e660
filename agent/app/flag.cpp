// Copyright korvane authors.

#include "agent/app/flag.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text.h"

namespace korvane::agentapp {

namespace {

// Value errors read the same whatever the kind: the flag's message names the
// flag and the text, so the parser's own wording would only repeat it.
Status parseError(const Status& s) {
  // A status coded out of range gives "value out of range" and any other failure gives "parse
  // error"; failf then puts this text at the end of a message such as "invalid value "x" for flag
  // -n: parse error".
  if (s.code() == StatusCode::kOutOfRange) return Error("value out of range");
  return Error("parse error");
}

}  // namespace

Status BoolValue::Set(std::string_view text) {
  auto v = text::ParseBool(text);
  // The target is written only after a successful parse, which keeps Value's rule that a failed
  // Set changes nothing.
  if (!v.ok()) return parseError(v.status());
  *p_ = *v;
  return Status::OK();
}

Status IntValue::Set(std::string_view text) {
  // Base 0 lets the text's prefix choose the base, and 64 is the bit size the result must fit,
  // which matches the int64_t target.
  auto v = text::ParseInt(text, 0, 64);
  if (!v.ok()) return parseError(v.status());
  *p_ = *v;
  return Status::OK();
}

Status FloatValue::Set(std::string_view text) {
  auto v = text::ParseFloat(text);
  if (!v.ok()) return parseError(v.status());
  *p_ = *v;
  return Status::OK();
}

std::string FloatValue::String() const { return text::FormatFloat(*p_); }

Status DurationValue::Set(std::string_view text) {
  auto v = text::ParseDuration(text, text::DurationDialect::kAgent);
  // Unlike the other kinds, every duration failure reads "parse error", whatever its code.
  if (!v.ok()) return Error("parse error");
  *p_ = *v;
  return Status::OK();
}

std::string DurationValue::String() const { return text::FormatDuration(*p_); }

Status FlagParser::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  // The default text comes from value->String() at this point, so later Sets never change
  // DefValue.
  if (formal_.count(name)) return Error(fmt::format("{} flag redefined: {}", name_, name));
  Flag f{name, std::move(usage), value->String(), std::move(value)};
  formal_.emplace(std::move(name), std::move(f));
  return Status::OK();
}

bool* FlagParser::Bool(std::string name, bool def, std::string usage) {
  // keep_ puts the default in storage_, so the pointer stays valid as long as the parser lives.
  // Var's refusal is dropped, so a redefined name gets a pointer that no flag writes.
  bool* p = keep_(def);
  (void)Var(std::make_shared<BoolValue>(p), std::move(name), std::move(usage));
  return p;
}
int64_t* FlagParser::Int(std::string name, int64_t def, std::string usage) {
  int64_t* p = keep_(def);
  (void)Var(std::make_shared<IntValue>(p), std::move(name), std::move(usage));
  return p;
}
double* FlagParser::Float(std::string name, double def, std::string usage) {
  double* p = keep_(def);
  (void)Var(std::make_shared<FloatValue>(p), std::move(name), std::move(usage));
  return p;
}
int64_t* FlagParser::Duration(std::string name, int64_t defNanos, std::string usage) {
  int64_t* p = keep_(defNanos);
  (void)Var(std::make_shared<DurationValue>(p), std::move(name), std::move(usage));
  return p;
}
std::string* FlagParser::String(std::string name, std::string def, std::string usage) {
  std::string* p = keep_(std::move(def));
  (void)Var(std::make_shared<StringValue>(p), std::move(name), std::move(usage));
  return p;
}

const std::string& FlagParser::ErrHelpText() {
  static const std::string kText = "flag: help requested";
  return kText;
}

std::shared_ptr<io::Writer> FlagParser::Output() const {
  return output_ ? output_ : std::static_pointer_cast<io::Writer>(io::Stderr());
}

void FlagParser::PrintUsage() const {
  // A usage function replaces the default listing entirely.
  if (usage_) {
    usage_();
    return;
  }
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : formal_) out += fmt::format("  -{}\n    \t{}\n", name, f.Usage);
  (void)Output()->Write(out);
}

// The message is printed first, then the usage, and the same text is returned as the error.
Status FlagParser::failf(std::string message) {
  (void)Output()->Write(message + "\n");
  PrintUsage();
  return Error(std::move(message));
}

const Flag* FlagParser::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagParser::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  // Unlike a parse failure, an unknown name is returned without printing anything.
  if (it == formal_.end()) return Error(fmt::format("no such flag -{}", name));
  // When the value refuses the text, actual_ is left alone, so the flag does not count as set.
  KVN_RETURN_IF_ERROR(it->second.Val->Set(value));
  actual_[it->first] = &it->second;
  return Status::OK();
}

void FlagParser::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagParser::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

Status FlagParser::Parse(const std::vector<std::string>& args) {
  // parsed_ becomes true even when the parse then fails.
  parsed_ = true;
  // The copy is consumed from the front, and what remains after the loop is Args().
  args_ = args;
  for (;;) {
    bool done = false;
    KVN_RETURN_IF_ERROR(parseOne(&done));
    if (done) return Status::OK();
  }
}

Status FlagParser::parseOne(bool* done) {
  if (args_.empty()) {
    *done = true;
    return Status::OK();
  }
  const std::string s = args_.front();
  // A lone "-", or any argument that does not start with '-', ends the flags and stays in Args().
  if (s.size() < 2 || s[0] != '-') {
    *done = true;
    return Status::OK();
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      *done = true;
      return Status::OK();
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The split is at the first '=', so "-a=b=c" names a with the value "b=c".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Help applies only when no flag named help or h is defined. It prints the usage but no
    // message, and its kCanceled code is what IsErrHelp checks.
    if (name == "help" || name == "h") {
      PrintUsage();
      return Status(StatusCode::kCanceled, ErrHelpText());
    }
    return failf("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.Val->IsBoolFlag()) {
    // A boolean never takes the next argument: in "-v false", the "false" stays and ends the
    // flags.
    if (hasValue) {
      if (Status st = f.Val->Set(value); !st.ok()) {
        return failf(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(value), name,
                                 st.message()));
      }
    } else if (Status st = f.Val->Set("true"); !st.ok()) {
      return failf(fmt::format("invalid boolean flag {}: {}", name, st.message()));
    }
  } else {
    // The next argument is taken even when it starts with '-', so "-n -5" sets n to -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (Status st = f.Val->Set(value); !st.ok()) {
      return failf(
          fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name, st.message()));
    }
  }
  // A flag given twice keeps its last value and is listed once.
  actual_[name] = &f;
  return Status::OK();
}

}  // namespace korvane::agentapp
