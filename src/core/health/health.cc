#include "core/health/health.h"

namespace tw::health {

namespace {

class Discarding final : public Reporter {
 public:
  void Ok() override {}
  void Warn(std::string_view) override {}
  void Error(std::string_view) override {}
  void Unfinished(std::string_view) override {}
  void Exit() override {}
};

}  // namespace

Reporter& Discard() {
  static Discarding discarding;  // stateless, so shared by every caller
  return discarding;
}

}  // namespace tw::health
