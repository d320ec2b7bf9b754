#include "agents/tw-vitess-metrics/vitess/cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tw::vitess {
namespace {

nlohmann::json Page(const std::string& file) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/testdata/vitess/debug_vars/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  // Numbers as the endpoint client decodes them.
  return nlohmann::json::parse(ss.str(),
                               [](int, nlohmann::json::parse_event_t e, nlohmann::json& v) {
                                 if (e == nlohmann::json::parse_event_t::value && v.is_number())
                                   v = v.get<double>();
                                 return true;
                               });
}

// Serves one decoded page from JsonRequest; nothing else is used.
class PageDB final : public vitessDB {
 public:
  explicit PageDB(nlohmann::json page) : page_(std::move(page)) {}
  void Close() override {}
  Status JsonRequest(std::string_view path, nlohmann::json* target) override {
    EXPECT_EQ(path, "/debug/vars");
    *target = page_;
    return Status();
  }
  void SetTimeout(std::chrono::milliseconds) override {}
  Result<Stream> StreamRequest(std::string_view) override { return Status::Error("unused"); }
  std::string String() const override { return "page"; }
  Result<std::string> StringRequest(std::string_view) override { return Status::Error("unused"); }

 private:
  nlohmann::json page_;
};

TEST(IsTablet, ProgramPathDecides) {
  struct Case {
    nlohmann::json cmdline;
    std::string want;  // "true", "false" or the error
  };
  const Case cases[] = {
      {{"/vt/bin/vttablet", "-port", "1"}, "true"},
      {{"/usr/local/bin/vtgate"}, "false"},
      {{"/opt/vtgate-tools/vttablet"}, "true"},
      {{"/usr/bin/mysqld"}, R"(cannot tell vtgate/vttablet, cmdline="/usr/bin/mysqld")"},
      {{"", "-port", "1"}, "getCmdline: blank processname"},
      {nlohmann::json::array(), "getRawCmdline: invalid or blank cmdline"},
      {"vtgate", "getRawCmdline: invalid or blank cmdline"},
      {nullptr, "getRawCmdline: no cmdline"},
      {{"/vt/bin/vtgate", 5.0}, "getRawCmdline: invalid component type float64"},
      {{"/vt/bin/vtgate", {{"a", 1}}},
       "getRawCmdline: invalid component type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    PageDB db(nlohmann::json{{"cmdline", c.cmdline}, {"Uptime", 1.0}});
    nlohmann::json page;
    Result<bool> r = isTablet(db, page);
    std::string got = r.ok() ? (*r ? "true" : "false") : r.status().message();
    EXPECT_EQ(got, c.want) << c.cmdline.dump();
    EXPECT_EQ(page.at("Uptime"), 1.0) << "the page is kept whatever the outcome";
  }
  PageDB none(nlohmann::json::object());
  nlohmann::json page;
  EXPECT_EQ(isTablet(none, page).status().message(), "getRawCmdline: no cmdline");
}

TEST(HostVars, OnlyHostVariablesAreKeptForTheReport) {
  nlohmann::json page{{"TabletType", "REPLICA"}, {"Uptime", 1.0}, {"QueryCounts", {{"a", 1}}}};
  KeepHostVars(page);
  EXPECT_EQ(page, (nlohmann::json{{"TabletType", "REPLICA"}}));
}

TEST(Cmdline, OptionsTakeTheFollowingValue) {
  nlohmann::json page{
      {"cmdline",
       {"/vt/bin/vttablet", "orphan", "-port", "99", "-alsologtostderr", "-cell", "zone1",
        "-init_shard", "-80", "-offset", "-1", "-name=value", "x", "--two", "2",
        "--eq=a=b", "--empty=", "y", "-last"}}};
  Result<Cmdline> cmd = CmdlineOf(page);
  ASSERT_TRUE(cmd.ok());
  // "=value" words take no further word: "x" and "y" are orphans.
  const Cmdline want{{"", "/vt/bin/vttablet"}, {"-port", "99"},        {"-alsologtostderr", ""},
                     {"-cell", "zone1"},       {"-init_shard", "-80"}, {"-offset", "-1"},
                     {"-name", "value"},       {"--two", "2"},         {"--eq", "a=b"},
                     {"--empty", ""},          {"-last", ""}};
  EXPECT_EQ(*cmd, want);
  EXPECT_EQ(getCmdVariable(*cmd, "nothere").status().message(), "nothere not found in cmdline");
}

// Vitess read "-x_y" up to v14; v15 refuses one dash and reads "--x_y"; v23
// registers "--x-y" and still reads "--x_y". Any of them, with the value in
// the next word or after "=", names the same flag.
TEST(Cmdline, EveryFlagSpellingFindsTheFlag) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // value of topo_global_root, or "absent"
    std::string word;  // the spelling found
  };
  const Case cases[] = {
      {{"-topo_global_root", "/r"}, "/r", "-topo_global_root"},
      {{"--topo_global_root", "/r"}, "/r", "--topo_global_root"},
      {{"--topo-global-root", "/r"}, "/r", "--topo-global-root"},
      {{"-topo-global-root", "/r"}, "/r", "-topo-global-root"},
      {{"--topo-global-root=/r"}, "/r", "--topo-global-root"},
      {{"-topo_global_root=/r", "--port", "1"}, "/r", "-topo_global_root"},
      {{"--topo-global-root", "--port", "1"}, "", "--topo-global-root"},
      // Two spellings of one flag: the one with a value.
      {{"--topo-global-root=/r", "-topo_global_root"}, "/r", "--topo-global-root"},
      {{"---topo_global_root", "/r"}, "absent", ""},
      {{"--topo_global_root_x", "/r"}, "absent", ""},
      {{"topo_global_root", "/r"}, "absent", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"/vt/bin/vtgate"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Result<Cmdline> cmd = CmdlineOf(nlohmann::json{{"cmdline", words}});
    ASSERT_TRUE(cmd.ok());
    Result<FlagWord> f = FindFlag(*cmd, "topo_global_root");
    EXPECT_EQ(f.ok() ? f->value : "absent", c.want) << nlohmann::json(c.words).dump();
    EXPECT_EQ(f.ok() ? f->word : "", c.word) << nlohmann::json(c.words).dump();
    // The name may be asked in either spelling.
    EXPECT_EQ(getCmdVariable(*cmd, "topo-global-root").ok(), f.ok());
  }
}

std::string Fixture(const std::string& rel) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/testdata/vitess/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Credentials on the watched process's command line stay out of logs and of
// the host variables sent to the service.
TEST(Cmdline, CredentialsAreMasked) {
  const std::vector<std::string> words = {
      "/vt/bin/vtgate",     "-db-password",       "MARK1",
      "-db_app_password=MARK2", "-vault_token",   "-cell",
      "zone1",              "--Client_SECRET",    "MARK3",
      "-topo_global_server_address", "http://u:MARK4@etcd:2379", "-port", "15001"};
  const std::vector<std::string> want = {
      "/vt/bin/vtgate",     "-db-password",       "xxxxx",
      "-db_app_password=xxxxx", "-vault_token",   "-cell",
      "zone1",              "--Client_SECRET",    "xxxxx",
      "-topo_global_server_address", "http://u:xxxxx@etcd:2379", "-port", "15001"};
  EXPECT_EQ(MaskCmdlineWords(words), want);

  nlohmann::json page{{"cmdline", words}};
  const std::string sent = parseHostVars(page).at("cmdline");
  EXPECT_EQ(sent.find("MARK"), std::string::npos) << sent;
  EXPECT_EQ(nlohmann::json::parse(sent), nlohmann::json(want));

  Result<Cmdline> cmd = CmdlineOf(page);
  ASSERT_TRUE(cmd.ok());
  const Cmdline masked = MaskCmdline(*cmd);
  for (const auto& [k, v] : masked) {
    EXPECT_EQ(k.find("MARK"), std::string::npos) << k;
    EXPECT_EQ(v.find("MARK"), std::string::npos) << k << "=" << v;
  }
  EXPECT_EQ(masked.at("-cell"), "zone1");
  EXPECT_EQ(masked.at("-db-password"), "xxxxx");
}

struct Calls {
  std::vector<std::string> clusters;
  std::vector<std::map<std::string, std::string>> configs;
  Status put_result;
  ClusterServices Services() {
    ClusterServices s;
    s.host_id = 7;
    s.SetCluster = [this](std::uint64_t host, const std::string& id) -> Result<std::int64_t> {
      EXPECT_EQ(host, 7u);
      clusters.push_back(id);
      return std::int64_t{3};
    };
    s.PutConfig = [this](std::uint64_t host, const std::map<std::string, std::string>& c) {
      EXPECT_EQ(host, 7u);
      configs.push_back(c);
      return put_result;
    };
    return s;
  }
};

TEST(Cluster, RegistrationAndRoleFromRecordedPages) {
  // vtgate: registered under the MD5-derived id of its topology options.
  Calls gate;
  PageDB gate_db(Page("vtgate_1.json"));
  nlohmann::json gate_page;
  ASSERT_FALSE(*isTablet(gate_db, gate_page));
  registerCluster(gate.Services(), gate_page);
  EXPECT_EQ(gate.clusters, std::vector<std::string>{"0ac5053de1dc946c"});
  EXPECT_EQ(sendClusterRole(gate.Services(), false, gate_page), "vtgate,");
  ASSERT_EQ(gate.configs.size(), 1u);
  EXPECT_EQ(gate.configs[0],
            (std::map<std::string, std::string>{{"role", "vtgate"}, {"replica-state", ""}}));

  // vttablet replica: same cluster, role with the lower-cased tablet type.
  Calls tablet;
  nlohmann::json page = Page("vttablet_replica_1.json");
  page["TabletType"] = "REPLICA";
  PageDB tablet_db(page);
  nlohmann::json tablet_page;
  ASSERT_TRUE(*isTablet(tablet_db, tablet_page));
  registerCluster(tablet.Services(), tablet_page);
  EXPECT_EQ(tablet.clusters, std::vector<std::string>{"0ac5053de1dc946c"});
  EXPECT_EQ(sendClusterRole(tablet.Services(), true, tablet_page), "vttablet,replica");
  EXPECT_EQ(tablet.configs[0].at("replica-state"), "replica");

  tablet.put_result = Status::Error("HTTP 500");
  EXPECT_EQ(sendClusterRole(tablet.Services(), true, tablet_page), "unknown");
}

// The command lines of modern releases, with double dashes, both word
// separators and "=" values, name the same cluster as the v4 page; a
// primary tablet reports the state a v4 master reported.
TEST(Cluster, ModernCommandLinesRegisterTheSameCluster) {
  struct Case {
    const char* file;
    bool tablet;
  };
  for (const Case& c : {Case{"cmdline/vtgate_v15-v22.json", false},
                        Case{"cmdline/vtgate_v23.json", false},
                        Case{"cmdline/vttablet_v23.json", true}}) {
    SCOPED_TRACE(c.file);
    nlohmann::json vars{{"cmdline", nlohmann::json::parse(Fixture(c.file))}};
    if (c.tablet) vars["TabletType"] = "primary";
    PageDB db(vars);
    nlohmann::json page;
    Result<bool> tablet = isTablet(db, page);
    ASSERT_TRUE(tablet.ok()) << tablet.status().message();
    EXPECT_EQ(*tablet, c.tablet);
    Calls calls;
    registerCluster(calls.Services(), page);
    EXPECT_EQ(calls.clusters, std::vector<std::string>{"0ac5053de1dc946c"});
    if (!c.tablet) continue;
    // The variable says "primary"; the tablet state page says "PRIMARY".
    // Either way the service is told the state it knows from older releases.
    EXPECT_EQ(sendClusterRole(calls.Services(), true, page), "vttablet,master");
    page["TabletType"] = "PRIMARY";
    EXPECT_EQ(sendClusterRole(calls.Services(), true, page), "vttablet,master");
    EXPECT_EQ(calls.configs.back().at("replica-state"), "master");
  }
}

TEST(Cluster, IncompleteTopologyLeavesHostUnregistered) {
  for (const char* drop : {"-topo_global_root", "-topo_implementation"}) {
    nlohmann::json page = Page("vtgate_1.json");
    auto& words = page["cmdline"];
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == drop) {
        words.erase(i);  // the option and its value
        words.erase(i);
        break;
      }
    }
    PageDB db(page);
    nlohmann::json read;
    ASSERT_TRUE(isTablet(db, read).ok());
    Calls calls;
    registerCluster(calls.Services(), read);
    EXPECT_TRUE(calls.clusters.empty()) << drop;
  }
  PageDB broken(nlohmann::json{{"cmdline", nullptr}});
  nlohmann::json read;
  (void)isTablet(broken, read);
  Calls calls;
  registerCluster(calls.Services(), read);
  EXPECT_TRUE(calls.clusters.empty());
}

TEST(HostVars, TextsOfTheRecordedTablet) {
  nlohmann::json page = Page("vttablet_replica_1.json");
  page["GoOS"] = true;  // not a representable type: left out
  std::map<std::string, std::string> vars = parseHostVars(page);
  EXPECT_EQ(vars.at("MaxFds"), "1.048576e+06");
  EXPECT_EQ(vars.at("SchemaReloadTime"), "1.8e+12");
  EXPECT_EQ(vars.at("BuildTimestamp"), "1.572959742e+09");
  EXPECT_EQ(vars.at("BuildNumber"), "0");
  EXPECT_EQ(vars.at("StreamBufferSize"), "32768");
  EXPECT_EQ(vars.at("TabletShard"), "-80");
  EXPECT_EQ(vars.at("TabletType"), "replica");
  EXPECT_EQ(vars.count("GoOS"), 0u);
  EXPECT_EQ(vars.count("BufferSize"), 0u) << "absent on a tablet";
  EXPECT_EQ(vars.count("Uptime"), 0u) << "not a host variable";
  const std::string& cmd = vars.at("cmdline");
  EXPECT_EQ(cmd.rfind(R"(["/vt/bin/vttablet","-topo_implementation","etcd2",)", 0), 0u) << cmd;
  EXPECT_EQ(nlohmann::json::parse(cmd), page["cmdline"]);
  EXPECT_EQ(vars.size(), 16u);

  nlohmann::json odd{{"cmdline", {"/a<b>&", 1e21, 0.000001}}};
  EXPECT_EQ(parseHostVars(odd).at("cmdline"), R"(["/a\u003cb\u003e\u0026",1e+21,0.000001])");
}

}  // namespace
}  // namespace tw::vitess
