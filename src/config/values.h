// Option values: the interface every option's value offers, the wrappers of
// plain variables, and the framework's own kinds (lists, choices, version,
// bundles).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/text_forms.h"
#include "core/errors/errors.h"

namespace tw::config {

// What an option is bound to. Set parses and stores; String renders the
// current value in its text form.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options may be given on the command line without a value.
  virtual bool IsBoolFlag() const { return false; }
};

// Wrappers of plain variables; the option framework owns them, the caller
// owns the variable.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  std::int64_t* p_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(std::uint64_t* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  std::uint64_t* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatFloat(*p_); }

 private:
  double* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Status::Ok();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatDuration(*p_); }

 private:
  Duration* p_;
};

// A list of texts. Set splits at commas, drops empty fields and replaces the
// list; input without any field fails with "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string>& items() { return items_; }

 private:
  std::vector<std::string> items_;
};

// One text out of a fixed set; Set refuses others with "value not allowed".
class StringChoose final : public Value {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  friend StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
  std::vector<std::string> allowed_;
  std::string choice_;
};

// The default is allowed and chosen.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others = {});

// The release version of a program.
class Version final : public Value {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}
  Status Set(std::string_view text) override {
    text_.assign(text);
    return Status::Ok();
  }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// A named set of settings chosen as a whole. Each setting is "option=value"
// or a bare option name meaning "true".
class Bundle final : public Value {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;
  explicit Bundle(Table table) : table_(std::move(table)) {}
  Status Set(std::string_view text) override;  // "invalid bundle value " + text
  std::string String() const override { return selected_; }
  const std::string& selected() const { return selected_; }
  // The selected settings as option -> value (empty when none is selected).
  std::map<std::string, std::string> Expansion() const;

 private:
  Table table_;
  std::string selected_;
};

}  // namespace tw::config
