// Copyright korvane authors.
//
// A small text-template language, in which the help texts are written so
// that an application can replace them. Text is copied; actions in double
// braces print a value ({{.Name}}, {{.}}, {{$.HelpName}}, {{join .Names ", "}}),
// test one ({{if X}}...{{else if Y}}...{{else}}...{{end}}), repeat over a
// list ({{range X}}...{{else}}...{{end}}, with the element as ".") or move
// into one ({{with X}}...{{end}}). A name after a dot is looked up on the
// data, fields and methods alike; "$" is the data the template started with.
// A command is one operand, or a function name followed by its arguments
// (operands, "quoted" or `raw` texts, integers, true, false, parenthesised
// commands). "{{-" and "-}}" trim the white space on their side;
// {{/* ... */}} is a comment. Nothing, false, 0 and an empty text or list
// are false.
//
// Parsing fails on a malformed text or an unknown function; rendering fails
// on a name the data does not have, a function's refused arguments, or a
// range over something that is not a list. Both errors name the template and
// the line ("template: help:3: ..."); rendering errors also the column and
// the command ("template: help:3:7: executing \"help\" at <.Nme>: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace korvane::console::tmpl {

class Object;

// A value of the data: nothing, a boolean, an integer, a text, a list or an object.
class Value {
 public:
  using List = std::vector<Value>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(size_t i) : v_(static_cast<int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(std::vector<std::string> texts);
  Value(std::shared_ptr<const Object> o);

  bool IsNothing() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  // The items of a list, or of a list-like object.
  std::optional<List> Items() const;
  const Object* Obj() const;

  bool Truth() const;
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, List, std::shared_ptr<const Object>> v_;
};

class Object {
 public:
  virtual ~Object() = default;
  // The field or method of that name; nothing when the object has none.
  virtual std::optional<Value> Field(std::string_view name) const = 0;
  virtual std::string TypeName() const = 0;
  // A list-like object is ranged over and tested by these.
  virtual std::optional<Value::List> Items() const { return std::nullopt; }
};

// An object whose fields are computed when asked for; printed through its
// "String" field when it has one.
class Record final : public Object {
 public:
  using Fields = std::map<std::string, std::function<Value()>, std::less<>>;
  Record(std::string type, Fields fields, std::function<Value::List()> items = nullptr)
      : type_(std::move(type)), fields_(std::move(fields)), items_(std::move(items)) {}
  std::optional<Value> Field(std::string_view name) const override;
  std::string TypeName() const override { return type_; }
  std::optional<Value::List> Items() const override;

 private:
  std::string type_;
  Fields fields_;
  std::function<Value::List()> items_;
};

// A named function: its arguments, its value or the reason it refused them.
using Func = std::function<Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// and, or, not, len, eq, ne, lt, gt.
const FuncMap& Builtins();

class Template {
 public:
  // funcs add to (or replace) the builtins.
  static Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs = {});
  // Appends to out only when the whole text renders.
  Status Execute(const Value& data, std::string* out) const;

  struct Tree;

 private:
  std::shared_ptr<const Tree> tree_;
};

}  // namespace korvane::console::tmpl
