// Copyright korvane authors.
//
// The value model of log contexts and extras, and MarshalString, the key=value
// encoder. C++ has no run-time reflection, so a value says what it is: the
// rendering rules depend on the kind (a Rune prints as a character literal, an
// Int in decimal, Other as "n/a"), never on the C++ type that produced it.
// Records describe their fields explicitly (name, kv tag, visibility).
// Values are immutable once built and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace korvane::log {

class Value;

// One field of a record value.
struct Field {
  std::string name;
  std::string kvTag;    // empty: no tag; "-": skipped
  bool visible = true;  // fields not visible outside their module are skipped
  std::shared_ptr<const Value> value;
};

class Value {
 public:
  enum class Kind {
    kNil,  // no value
    kBool,
    kRune,  // 32-bit signed integer: a character literal
    kTime,
    kInt,       // the default 64-bit integer: decimal
    kStringer,  // a value with its own text form
    kStringList,
    kString,
    kOther,  // any other value: "n/a" inside pairs, its text at the top level
    kMap,
    kRecord,
    kRecordRef,  // reference to a record; empty when value_ is null
    kPointer,    // reference to anything else: cannot be encoded
  };

  Value() = default;  // nil
  static Value Bool(bool b);
  static Value Rune(int32_t r);
  static Value Time(WallTime t);
  static Value Int(int64_t i);
  static Value Stringer(std::string text);
  static Value StringList(std::vector<std::string> l);
  static Value String(std::string s);
  // text: the value's default text form, used when it stands at the top level.
  static Value Other(std::string text);
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Record(std::string typeName, std::vector<Field> fields);
  static Value RecordRef(std::shared_ptr<const Value> record);  // null: empty reference
  static Value Pointer(std::string text);

  Kind kind() const { return kind_; }
  bool boolean() const { return i_ != 0; }
  int64_t integer() const { return i_; }
  WallTime time() const { return t_; }
  const std::string& str() const {
    return s_;
  }  // String, Stringer, Other, Pointer text; record type name
  const std::vector<std::string>& list() const { return list_; }
  const std::vector<std::pair<Value, Value>>& entries() const { return *entries_; }
  const std::vector<Field>& fields() const { return *fields_; }
  const Value* ref() const { return ref_.get(); }

 private:
  Kind kind_ = Kind::kNil;
  int64_t i_ = 0;
  WallTime t_{};
  std::string s_;
  std::vector<std::string> list_;
  std::shared_ptr<const std::vector<std::pair<Value, Value>>> entries_;
  std::shared_ptr<const std::vector<Field>> fields_;
  std::shared_ptr<const Value> ref_;
};

// The key=value encoding: pairs separated by TAB, nested record keys joined with
// ".". Never fails: an encoding error ends the text early.
std::string MarshalString(const Value& v);
std::string MarshalString(const Value* v);  // null: ""

// The value rules of one pair value ("true", 'A', decimal, quoted text, "n/a"...).
std::string RenderValue(const Value& v);

}  // namespace korvane::log
