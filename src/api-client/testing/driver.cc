// Runs API operations named on the command line against a service and prints
// one JSON line per operation: {"op", "status", "error", "value"}. Used by the
// end-to-end tests to drive the real client over real HTTP.
//
//   apiclient_driver --base URL --token T [--read-only] [--timeout-ms N] OP...
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api-client/client.h"

namespace {

using namespace tw::apiclient;
using Json = nlohmann::json;

// Every operation targets this one host and agent.
constexpr std::uint64_t kHost = 42;
constexpr const char* kAgent = "tw-vitess-metrics";

template <typename R>
Json Line(const std::string& op, const R& r) {
  Json j;
  j["op"] = op;
  // 0 stands for "no response".
  j["status"] = r.response ? r.response->status_code : 0;
  // An empty string means success.
  j["error"] = r.Error.ok() ? "" : r.Error.message();
  return j;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: apiclient_driver --base URL --token T [--read-only] [--timeout-ms N] OP...\n");
  // Exit code 2 marks a usage error.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Without --token, the token "t" is used.
  std::string base, token = "t";
  bool read_only = false;
  long timeout_ms = 0;
  std::vector<std::string> ops;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A value flag given last has no argument, so it falls through to the dash check and ends in
    // usage.
    if (a == "--base" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--token" && i + 1 < argc) {
      token = argv[++i];
    } else if (a == "--read-only") {
      read_only = true;
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      // Text that is not a number parses as 0, which leaves the client's timeout alone because
      // only positive values are applied.
      timeout_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      ops.push_back(a);
    }
  }
  // Both a base URL and at least one operation are required.
  if (base.empty() || ops.empty()) return Usage();

  SetBaseURL(base);
  std::shared_ptr<Client> c = NewClient(token);
  c->SetReadOnly(read_only);
  c->SetLogger(ProcessLogger());
  if (timeout_ms > 0) c->SetTimeout(std::chrono::milliseconds(timeout_ms));

  // Each entry builds a fixed request for one operation and uses the client through the
  // by-reference capture.
  const std::map<std::string, std::function<Json()>> table = {
      {"checkin",
       [&] {
         AgentStatus s{
             123,        "1.8.283",
             1700000000, "abc",
             1700000060, std::vector<AgentTaskStatus>{{"GetApiTraffic", "Ok", "", 1700000059}}};
         return Line("checkin", c->Agents.CheckIn(kHost, kAgent, s));
       }},
      {"features",
       [&] {
         std::vector<AgentFeature> f = {{"Query Samples", "samples", "Ok", "", "", {}, 7}};
         return Line("features", c->Agents.PublishFeatures(kHost, kAgent, f));
       }},
      {"getconfig",
       [&] {
         auto r = c->Agents.GetConfig(kHost, kAgent);
         Json j = Line("getconfig", r);
         // The value is printed even when the call failed.
         j["value"] = r.Value;
         return j;
       }},
      {"reportconfig",
       [&] {
         std::map<std::string, ConfigElem> cfg = {{"api-token", {"tok", "flag", true}},
                                                  {"log-level", {"6", "default", false}}};
         return Line("reportconfig", c->Agents.ReportConfig(kHost, kAgent, cfg));
       }},
      {"profile",
       [&] { return Line("profile", c->Agents.SendProfile(kHost, kAgent, "cpu", "\x01\x02")); }},
      {"event",
       [&] {
         Event e;
         e.Type = "Agent Startup";
         return Line("event", c->Events.Create(e));
       }},
      {"putconfig",
       [&] {
         return Line("putconfig", c->Hosts.PutConfig(kHost, {{"tablet_type", "primary"}}));
       }},
      {"getcreds",
       [&] {
         auto r = c->Hosts.GetCredentials(kHost, "vitess");
         Json j = Line("getcreds", r);
         // GetCredentials fills Value whenever the type is non-empty, so "value" appears here even
         // when the call failed.
         if (r.Value) j["value"] = *r.Value;
         return j;
       }},
      {"setcreds",
       [&] {
         return Line("setcreds", c->Hosts.SetCredentials(kHost, "vitess", {{"user", "u"}}));
       }},
      {"variables",
       [&] {
         return Line("variables", c->Hosts.ReportVariables(kHost, {{"version", "15"}}));
       }},
      {"cluster",
       [&] {
         // The padded name exercises the client's trimming.
         auto r = c->Hosts.SetCluster(kHost, " main ");
         Json j = Line("cluster", r);
         j["value"] = r.Value;
         return j;
       }},
      {"tags",
       [&] {
         return Line("tags", c->Hosts.ModifyTags(kHost, std::vector<Tag>{{"env", "prod"}},
                                                 std::vector<std::string>{"old"}));
       }},
      {"queries",
       [&] {
         // The largest uint64 checks end to end that query ids travel as text.
         Query q{18446744073709551615ull, 1700000000, "vitess", "select ?", std::nullopt};
         return Line("queries", c->Queries.BulkCreate({q}));
       }},
      {"samples",
       [&] {
         QuerySample s;
         s.Query = 5;
         s.Host = kHost;
         s.Text = "select 1";
         return Line("samples", c->PostSamples({s}));
       }},
      {"asserts",
       [&] {
         Assert a;
         a.ID = 1;
         a.Host = kHost;
         return Line("asserts", c->PostAsserts({a}));
       }},
      {"stats",
       [&] {
         // Reads the client's counters; no request is made.
         Stats s = GetStats();
         Json j;
         j["op"] = "stats";
         j["requests"] = s.requests;
         j["bytes_sent"] = s.bytes_sent;
         j["segments"] = s.bytes_by_segment;
         return j;
       }},
  };
  for (const std::string& op : ops) {
    auto it = table.find(op);
    // An unknown operation exits with usage, after any earlier lines were already printed.
    if (it == table.end()) return Usage();
    std::printf("%s\n", it->second().dump().c_str());
    // Flushing each line lets a reader see results as they come, even if a later operation stalls.
    std::fflush(stdout);
  }
  return 0;
}
