// The registry of options and the command-line parser under Config.
//
// Syntax: -name, --name (booleans only, meaning true), -name=value,
// --name=value, and -name value / --name value for other kinds. Parsing stops
// at the first argument that is not an option, or after a lone "--"; a lone
// "-" is not an option. Every option that receives a value gets a set-mark.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.h"
#include "core/errors/errors.h"

namespace tw::config {

struct Flag {
  std::string name;
  std::string usage;
  std::string default_text;  // the value's text form at registration
  Value* value = nullptr;
  std::unique_ptr<Value> owned;  // set when the framework wraps a plain variable
};

class FlagSet {
 public:
  // Registers an option; a second registration of a name is a programming
  // error (tw::Failure "flag redefined: <name>").
  void Var(Value* value, std::unique_ptr<Value> owned, std::string name, std::string usage);

  // Parses options from `args`; the error names the option at fault.
  Status Parse(const std::vector<std::string>& args);

  // Sets one option by name and gives it a set-mark. An unknown name fails
  // with "no such flag -<name>" (kind kNotFound); a value the option refuses
  // returns the value's own error (kind kInvalid).
  Status Set(std::string_view name, std::string_view text);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return marks_.count(std::string(name)) > 0; }
  const std::map<std::string, Flag, std::less<>>& flags() const { return flags_; }

  // Set-marks can be saved and restored as a whole.
  const std::set<std::string>& marks() const { return marks_; }
  void set_marks(std::set<std::string> m) { marks_ = std::move(m); }

 private:
  // Parses one argument; returns false when parsing ends.
  bool ParseOne(const std::vector<std::string>& args, std::size_t& i, Status& err);

  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> marks_;
};

}  // namespace tw::config
