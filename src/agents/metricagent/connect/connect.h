// The connection bootstrap shared by metric agents: obtain credentials for
// the watched database (file, API or defaults), optionally turn
// administrator credentials into a monitoring user, and retry with back-off
// until a connection is made or the caller cancels. Outcomes are reported to
// the service as asserts, the "DB Connection" feature and a check-in state.
//
// The service-side operations arrive through ConnectServices, so this code
// depends on no particular API client or registry.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/metricagent/options.h"
#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::metricagent {

// The check-in name of the bootstrap.
inline constexpr char kConnectTaskName[] = "connectToDB";

using Credentials = std::map<std::string, std::string>;

// The outcome of one connection check.
struct Attempt {
  std::any client;  // the connected client; empty on failure
  Status error;
  Credentials creds;
};

// One kind of database, as the bootstrap sees it.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::string HostType() const = 0;
  virtual Result<Credentials> SetupUser(const Credentials& creds, const std::string& binding) = 0;
  virtual Attempt TryConnecting(const Credentials& creds, const std::string& binding) = 0;
};

struct CredentialsFetch {
  Credentials creds;
  std::string credential_type;  // response header X-Tw-Meta-Credential-Type
  apiclient::Reply reply;
};

enum class FeatureState { kOk, kSetupRequired };

// The operations the bootstrap needs from the rest of the agent. Every
// member must be set, except those marked optional.
struct ConnectServices {
  // GetCredentials of the Hosts service for (host id, host type).
  std::function<CredentialsFetch(std::uint64_t host, const std::string& host_type)> GetCredentials;
  // SetCredentials of the Hosts service for (host id, host type, map).
  std::function<apiclient::Reply(std::uint64_t host, const std::string& host_type, const Credentials&)>
      SetCredentials;
  // POST of the list to "/asserts/asserts".
  std::function<Status(const std::vector<apiclient::Assert>&)> send_asserts;
  // The feature "DB Connection": state, severity ("error" or empty), text.
  std::function<void(FeatureState state, const std::string& severity, const std::string& text)>
      set_db_connection_feature;
  // Optional: starts the health reporter of each bootstrap call, named
  // kConnectTaskName (none: nothing is reported).
  health::Starter health;
  // Sends a check-in for the host at once; run on a task of its own after
  // the first successful connection of the process.
  std::function<void(std::uint64_t host)> send_checkin_now;
  // Optional: the agent's uptime in seconds (default: the process counter).
  std::function<std::uint32_t()> uptime;
  // Optional: ends the process (default: the fatal exit with this code).
  std::function<void(int code, const std::string& text)> Fatal;
  // Back-off waits and assert time stamps.
  sync::Clock* clock = &sync::Clock::Real();
};

// The option values the bootstrap reads.
struct ConnectSettings {
  std::uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;
  std::string binding;
};

// Reads them from the agent's options.
ConnectSettings SettingsFrom(const Options& options);

struct Connected {
  std::any client;
  Credentials creds;
};

// Tries until a connection is made (returns it) or `cancel` is raised
// during a back-off wait (returns nothing). Without fetch_config a failed
// connection ends the process with status 2. Delays between credential
// fetches: 0, 5, 10, 30, 61, 61, ... seconds.
std::optional<Connected> ConnectToDB(Connector& conn, const Credentials& defaults,
                                     sync::Signal& cancel, const ConnectServices& svc,
                                     const ConnectSettings& settings);

// Decodes a credentials document, a JSON object of texts, into `out`.
// Returns the error ("" on success; `out` is then replaced); the error never
// quotes a value of the document.
std::string ParseJsonCreds(std::string_view text, Credentials& out);

// Reads `path` as a JSON object of texts into `out`, marking it with
// "source" = "file"; false (with a warning) when the path is empty or the
// file unreadable, invalid or empty.
bool readJsonCreds(const std::string& path, Credentials& out);

// "user:pass@host:port/db"; with `mask` the password shows as "****"
// ("***" when empty).
std::string LoggingDSN(const Credentials& creds, bool mask);

}  // namespace tw::metricagent
