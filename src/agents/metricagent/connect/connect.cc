#include "agents/metricagent/connect/connect.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agents/common/errlogger.h"
#include "agents/common/fatal.h"
#include "agents/metricagent/options.h"
#include "core/json/decode_error.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/text/text.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace tw::metricagent {
namespace {

using std::chrono::seconds;

// Only the first successful bootstrap of the process sends the immediate
// check-in.
std::atomic<bool> g_first_connection{true};

constexpr seconds kBackoff[] = {seconds(5), seconds(10), seconds(30), seconds(61)};
constexpr std::uint32_t kQuietUptime = 300;

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

// Sends one assert about the connection; returns the send's status.
Status SendAssert(const ConnectServices& svc, const ConnectSettings& st, bool passed,
                  const std::string& severity, const std::string& message) {
  apiclient::Assert a;
  a.Host = st.host_id;
  a.CheckTs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<seconds>(svc.clock->Now().time_since_epoch()).count());
  a.Condition = "agent.db.connection";
  a.Passed = passed;
  a.Severity = severity;
  a.Message = message;
  return svc.send_asserts({a});
}

void SendFailureAssert(const ConnectServices& svc, const ConnectSettings& st,
                       const std::string& severity, const std::string& message) {
  if (Status s = SendAssert(svc, st, false, severity, message); !s.ok()) {
    log::Warn("error sending connection assert:", s);
  }
}

}  // namespace

ConnectSettings SettingsFrom(const Options& f) {
  return ConnectSettings{f.host_id, f.fetch_config, f.credentials_file, f.binding};
}

std::string ParseJsonCreds(std::string_view text, Credentials& out) {
  Credentials read;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return "credentials are not a JSON object";
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        // The name is the document's own text: quoted by a short prefix only.
        const std::string name = k.size() > 32 ? k.substr(0, 32) + "..." : k;
        return "value of " + text::Quote(name) + " is not a text";
      }
      read[k] = v.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return json::DecodeErrorText(e);  // never the token text: it may be the password
  }
  if (read.empty()) return "empty";
  out = std::move(read);
  return "";
}

bool readJsonCreds(const std::string& path, Credentials& out) {
  if (path.empty()) return false;
  std::string err;
  Credentials read;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = fmt::format("open {}: no such file or unreadable", path);
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    err = ParseJsonCreds(ss.str(), read);
  }
  if (!err.empty()) {
    log::Warnf("error reading from json credentials file {}: {}", text::Quote(path), err);
    return false;
  }
  read["source"] = "file";
  out = std::move(read);
  return true;
}

std::string LoggingDSN(const Credentials& c, bool mask) {
  std::string pass = Get(c, "pass");
  if (mask) pass = pass.empty() ? "***" : "****";
  return fmt::format("{}:{}@{}:{}/{}", Get(c, "user"), pass, Get(c, "host"), Get(c, "port"),
                     Get(c, "db"));
}

std::optional<Connected> ConnectToDB(Connector& conn, const Credentials& defaults,
                                     sync::Signal& cancel, const ConnectServices& svc,
                                     const ConnectSettings& st) {
  sync::Clock& clock = *svc.clock;
  auto uptime = svc.uptime ? svc.uptime : [] { return uptime::Seconds(); };
  const std::string host_type = conn.HostType();

  std::shared_ptr<health::Reporter> started =
      svc.health ? svc.health(kConnectTaskName) : nullptr;
  health::Reporter& health = started ? *started : health::Discard();
  bool connected = false;
  // On every way out: end the check-in state; after the process's first
  // connection, check in at once.
  struct Exit {
    const ConnectServices& svc;
    const ConnectSettings& st;
    health::Reporter& health;
    bool& connected;
    ~Exit() {
      health.Exit();
      bool first = true;
      if (connected && g_first_connection.compare_exchange_strong(first, false)) {
        auto send = svc.send_checkin_now;
        std::uint64_t host = st.host_id;
        sync::StartTask("checkinNow", [send, host] { send(host); });
      }
    }
  } on_exit{svc, st, health, connected};

  common::currentError errors =
      common::ErrLogger("ConnectToDB:", std::chrono::minutes(10), true, clock);
  int attempt = -1;
  // Waits the back-off delay before the next fetch; false when cancelled.
  auto wait = [&](int attempt_so_far) {
    if (cancel.raised()) return false;
    if (attempt_so_far < 0) return true;
    bool canceled = false;
    sync::Select(clock)
        .OnSignal(cancel, [&] { canceled = true; })
        .After(kBackoff[std::min(attempt_so_far, 3)], [] {})
        .Wait();
    return !canceled;
  };
  for (;;) {
    if (attempt >= 0) {
      health.Unfinished("");
      svc.set_db_connection_feature(FeatureState::kSetupRequired, "error",
                                 "Can't connect to DB; check credentials");
    }

    Credentials fetched;
    if (st.fetch_config) {
      int last_status = -1;  // -1: no response yet
      while (last_status != 404 && last_status != 200) {
        if (!wait(attempt)) return std::nullopt;
        ++attempt;
        if (readJsonCreds(st.credentials_file, fetched)) break;
        CredentialsFetch got = svc.GetCredentials(st.host_id, host_type);
        const int status = got.reply.status_code.value_or(0);  // 0: no answer
        if (got.reply.ok()) {
          if (!got.creds.empty()) {
            got.creds["source"] = got.credential_type;
            got.creds["source_db"] = Get(got.creds, "db");
            fetched = std::move(got.creds);
          } else {
            fetched.clear();
          }
          break;
        }
        fetched.clear();
        const Status& error = got.reply.error;
        if (status != 0) {
          errors.Update(Status::Error(
              fmt::format("HTTP {} can't get credentials: {}", status, error.message()),
              error.kind(), error.code()));
        } else {
          errors.Update(error);
        }
        last_status = status;
      }
    } else {
      // Only a failed monitoring-user step comes back here; waiting keeps
      // it from spinning.
      if (!wait(attempt)) return std::nullopt;
      ++attempt;
      readJsonCreds(st.credentials_file, fetched);
    }

    Credentials creds = fetched.empty() ? defaults : fetched;

    if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
      Result<Credentials> user = conn.SetupUser(creds, st.binding);
      if (!user.ok()) {
        log::Warn(user.status());
        SendFailureAssert(svc, st, "warn",
                          "Could not setup monitoring-user using provided root credentials: " +
                              user.status().message());
        continue;
      }
      creds = std::move(*user);
      apiclient::Reply stored = svc.SetCredentials(st.host_id, host_type, creds);
      const int stored_status = stored.status_code.value_or(0);
      if (!stored.ok() || (stored_status != 200 && stored_status != 204)) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}",
                   stored_status, stored.error.ok() ? "<nil>" : stored.error.message());
        continue;
      }
    }

    Attempt a = conn.TryConnecting(creds, st.binding);
    if (a.error.ok()) {
      health.Ok();
      connected = true;
      svc.set_db_connection_feature(FeatureState::kOk, "", "");
      (void)SendAssert(svc, st, true, "warn", "Connected to the database successfully.");
      return Connected{std::move(a.client), std::move(a.creds)};
    }

    if (!st.fetch_config) {
      std::string text = fmt::format("cannot connect to db @ {{{}}} + {{{}}} : {}",
                                     LoggingDSN(creds, true), st.binding, a.error.message());
      if (svc.Fatal) {
        svc.Fatal(2, text);
        return std::nullopt;  // only a test's Fatal returns
      }
      common::Fatalf(2, "{}", text);
    }

    const bool have_fetched = !fetched.empty();
    const bool report =
        uptime() > kQuietUptime || (have_fetched && Get(fetched, "source") != "environment");
    if (report) {
      SendFailureAssert(svc, st, "crit",
                        have_fetched
                            ? fmt::format("Could not connect to database using provided {} "
                                          "credentials: {}",
                                          Get(fetched, "source"), a.error.message())
                            : "Did not find any credentials for connecting to the database.");
    }
  }
}

}  // namespace tw::metricagent
