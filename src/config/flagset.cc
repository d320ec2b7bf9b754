/*
 * Keeps each registered option in a name-ordered map, with its usage text and the default text
 * captured at registration, and parses command-line arguments into those options. Parse calls
 * ParseOne with one shared index until ParseOne returns false. That happens at the end of the
 * arguments, at the first non-option, after "--", or on an error, which Parse then returns.
 * ParseOne and Set add a name to marks_ only after the value accepts its text, so a rejected value
 * leaves no mark.
 */
#include "config/flagset.h"

#include <fmt/format.h>

namespace tw::config {

// The duplicate check comes before anything is stored. default_text is read here, so the variable
// must already hold its default when it is registered.
void FlagSet::Var(Value* value, std::unique_ptr<Value> owned, std::string name,
                  std::string usage) {
  if (flags_.count(name) > 0) throw Failure("flag redefined: " + name);
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.value = value;
  f.owned = std::move(owned);
  f.default_text = value->String();
  flags_.emplace(std::move(name), std::move(f));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// A refused value keeps its own message but takes the kind kInvalid. The mark is added only on
// success.
Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    return Status::Error(fmt::format("no such flag -{}", name), ErrorKind::kNotFound);
  }
  Status st = it->second.value->Set(text);
  if (!st.ok()) return Status::Error(st.message(), ErrorKind::kInvalid);
  marks_.insert(std::string(name));
  return Status::Ok();
}

// err is only assigned on failure, so a run that stops normally returns the default Status, which
// the tests treat as ok.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  Status err;
  while (ParseOne(args, i, err)) {
  }
  return err;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t& i, Status& err) {
  if (i >= args.size()) return false;
  const std::string& s = args[i];
  // An empty argument or a lone "-" returns false without advancing i, so it counts as the first
  // non-option.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x" leaves the name "-x" and "-=1" leaves "=1", and both are rejected here.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Status::Error("bad flag syntax: " + s, ErrorKind::kInvalid);
    return false;
  }
  ++i;
  bool has_value = false;
  std::string value;
  // The split is at the first "=", so "-a=b=c" gives the value "b=c".
  if (std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    err = Status::Error("flag provided but not defined: -" + name, ErrorKind::kNotFound);
    return false;
  }
  Value* v = it->second.value;
  // A boolean never takes the next argument. In "--dry-run false", dry-run becomes true and
  // "false" then ends parsing as a non-option.
  if (v->IsBoolFlag()) {
    if (has_value) {
      if (Status st = v->Set(value); !st.ok()) {
        err = Status::Error(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                        st.message()),
                            ErrorKind::kInvalid);
        return false;
      }
    } else if (Status st = v->Set("true"); !st.ok()) {
      err = Status::Error(fmt::format("invalid boolean flag {}: {}", name, st.message()),
                          ErrorKind::kInvalid);
      return false;
    }
  } else {
    // Any next argument is taken as the value, even one that starts with "-".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      err = Status::Error("flag needs an argument: -" + name, ErrorKind::kInvalid);
      return false;
    }
    if (Status st = v->Set(value); !st.ok()) {
      err = Status::Error(
          fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.message()),
          ErrorKind::kInvalid);
      return false;
    }
  }
  marks_.insert(name);
  return true;
}

}  // namespace tw::config
