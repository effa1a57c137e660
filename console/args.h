// Copyright korvane authors.
//
// Positional arguments of a command: the declared list (ArgDefinition) and the
// values of one run (Args), read by name through the command's definition.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvane::console {

class Command;

struct Arg {
  std::string Name;
  std::string Default;
  std::string Description;
  bool Optional = false;
  bool Slice = false;  // takes all remaining values

  // "<info>name</>\tdescription", then the default and the required mark.
  std::string String() const;
};

class ArgDefinition : public std::vector<std::shared_ptr<Arg>> {
 public:
  using std::vector<std::shared_ptr<Arg>>::vector;
  // " [--] <a> [<b>] (<c>...)"; empty for an empty definition.
  std::string Usage() const;
};

class Args {
 public:
  Args() = default;
  Args(std::vector<std::string> values, const Command* command)
      : values_(std::move(values)), command_(command) {}

  // The value of a declared single argument, or its default.
  std::string Get(const std::string& name) const;
  int Len() const { return static_cast<int>(values_.size()); }
  bool Present() const { return !values_.empty(); }
  std::vector<std::string> Slice() const { return values_; }
  // With a command, the values from its first list argument on; else all but the first.
  std::vector<std::string> Tail() const;
  std::string first() const { return values_.empty() ? std::string() : values_[0]; }

 private:
  std::vector<std::string> values_;
  const Command* command_ = nullptr;
};

}  // namespace korvane::console
