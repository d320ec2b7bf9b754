/*
 * Tests initExplain against a temporary installation: fake vtgate, vtexplain and vtctl programs in
 * one directory, a variables page holding their command line, and a local HTTP server serving the
 * VSchema page. One test checks the full result and feeds it back to vtexplain. A case table
 * changes one thing per case and compares the exact error message. getDBSchema and the schema size
 * limit are tested with a vtctl runner that answers from memory. parseVschema is tested on a
 * hand-written page covering each rewrite rule.
 */
#include "agents/tw-vitess-metrics/explain/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "agents/tw-vitess-metrics/explain/testing/fake_tools.h"
#include "core/os/process.h"
#include "xnet/testing/servers.h"

namespace tw::vitessexplain {
namespace {

using ::testing::ElementsAre;
using testing::FakeTools;
using testing::ReadFile;
using testing::SourcePath;
using xnet::testing::HttpServer;
using Json = nlohmann::json;

// A watched vtgate in a directory with the fake tools, its variables page
// and an endpoint serving "/debug/vschema".
struct Installation {
  FakeTools tools;
  // Changing the page or its status before Init changes what initExplain fetches.
  std::string vschema_page = ReadFile(SourcePath("testdata/vitess/vschema/debug_vschema.json"));
  int vschema_status = 200;
  // Only "/debug/vschema" is served; every other path gets 404.
  HttpServer server{[this](const xnet::testing::SeenRequest& r, int fd) {
    xnet::testing::WriteAll(fd, r.target == "/debug/vschema"
                                    ? HttpServer::Reply(vschema_status, vschema_page)
                                    : HttpServer::Reply(404, "nope"));
  }};
  std::unique_ptr<vitess::vitessDB> client = vitess::NewVitessDB(server.url("/")).value();
  // Layout: [0] is the fake vtgate, so the fakes are found beside it; 1 to 2 implementation, 3 to
  // 4 address, 5 to 6 root, 7 to 8 cell, 9 an unrelated flag. The erase cases below rely on these
  // positions.
  std::vector<std::string> cmdline = {
      tools.vtgate(), "-topo_implementation", "etcd2",          "-topo_global_server_address",
      "etcd-1:2379",  "-topo_global_root",    "/vitess/global", "-cell",
      "zone1",        "-logtostderr"};
  InitOptions options;

  // The variables page is just {"cmdline": [...]}.
  Result<ExplainSetup> Init() { return initExplain(*client, Json{{"cmdline", cmdline}}, options); }

  // Replaces a linked fake by a plain file of its own.
  void Replace(const std::string& name, const std::string& content, mode_t mode) {
    ::unlink(tools.File(name).c_str());
    // Unlinking first makes Write create a new file in place of the link, so the fake it pointed
    // to stays untouched.
    tools.Write(name, content);
    ::chmod(tools.File(name).c_str(), mode);
  }
};

// The expected vtctl_args: three pairs, without the cell.
const std::vector<std::string> kTopo = {"-topo_implementation",        "etcd2",
                                        "-topo_global_server_address", "etcd-1:2379",
                                        "-topo_global_root",           "/vitess/global"};

std::vector<std::string> Topo(std::initializer_list<std::string> more) {
  std::vector<std::string> v = kTopo;
  v.insert(v.end(), more);
  return v;
}

// Rebuilds what getDBSchema makes of one fixture answer: each definition's schema followed by
// ";\n".
std::string SchemaOf(const std::string& alias) {
  std::string out;
  Json res =
      Json::parse(ReadFile(SourcePath("testdata/vitess/vtctl/GetSchema_" + alias + ".json")));
  for (const Json& def : res["table_definitions"]) out += def["schema"].get<std::string>() + ";\n";
  return out;
}

TEST(InitExplain, CollectsWhatVtexplainNeedsAndVtexplainAcceptsIt) {
  Installation inst;
  auto setup = inst.Init();
  ASSERT_TRUE(setup.ok()) << setup.status().message();
  EXPECT_EQ(setup->vtexplain, inst.tools.vtexplain());
  EXPECT_EQ(setup->vtctl, inst.tools.vtctl());
  // The cell is not part of the topology arguments.
  EXPECT_EQ(setup->vtctl_args, kTopo);
  EXPECT_EQ(setup->vschema,
            ReadFile(SourcePath("testdata/vitess/vschema/rewritten_keyspaces.json")));
  // Every master's tables, in the order ListAllTablets prints the masters.
  EXPECT_EQ(setup->schema, SchemaOf("zone1-0000000100") + SchemaOf("zone1-0000000300") +
                               SchemaOf("zone1-0000000401"));
  // One GetSchema call per master alias, in the order ListAllTablets lists them.
  EXPECT_THAT(
      inst.tools.Calls("vtctl"),
      ElementsAre(Topo({"GetCellInfoNames"}), Topo({"ListAllTablets", "zone1"}),
                  Topo({"GetSchema", "zone1-0000000100"}), Topo({"GetSchema", "zone1-0000000300"}),
                  Topo({"GetSchema", "zone1-0000000401"})));

  // The planner reads the rewritten VSchema strictly: lookup parameters
  // present, no member it does not know.
  os::RunLimits limits;
  // Feeds the rewritten VSchema and the collected schema to the vtexplain found by the set-up,
  // which must accept them.
  auto plan = os::RunProgram(setup->vtexplain,
                             {"-output-mode", "json", "-vschema", setup->vschema, "-schema",
                              setup->schema, "-sql", "select * from corder where sku = 'x'"},
                             limits);
  EXPECT_TRUE(plan.ok()) << plan.status().message();
}

TEST(InitExplain, EachProblemEndsTheSetUpWithItsError) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> change;
    std::function<std::string(const Installation&)> want;
  };
  // Matches text::Quote for these plain paths, which contain nothing to escape.
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  const Case cases[] = {
      {"relative program path", [](Installation& i) { i.cmdline[0] = "vtgate"; },
       [](const Installation&) {
         // A bare program name makes Beside give the bare "vtexplain", which fails the
         // absolute-path check.
         return std::string(R"(initExplain: vtexplain path not absolute "vtexplain")");
       }},
      {"vtexplain missing", [](Installation& i) { ::unlink(i.tools.vtexplain().c_str()); },
       [&](const Installation& i) {
         return "initExplain: " + quoted(i.tools.vtexplain()) + " does not exist";
       }},
      {"vtexplain not executable",
       [](Installation& i) { i.Replace("vtexplain", "#!/bin/sh\n", 0644); },
       [&](const Installation& i) {
         return "initExplain: " + quoted(i.tools.vtexplain()) + " is not executable";
       }},
      {"vschema page fails", [](Installation& i) { i.vschema_status = 500; },
       [](const Installation&) {
         return std::string("initExplain: error fetching vschema: \"HTTP 500\"");
       }},
      {"vschema without keyspaces", [](Installation& i) { i.vschema_page = R"({"keyspaces":[]})"; },
       [](const Installation&) {
         // An array under "keyspaces" fails in parseVschema, whose message reaches the caller
         // without the "initExplain:" prefix.
         return std::string("parseVschema error: incorrect vschema definition (no keyspaces)");
       }},
      {"vtctl missing", [](Installation& i) { ::unlink(i.tools.vtctl().c_str()); },
       [&](const Installation& i) {
         return "initExplain: " + quoted(i.tools.vtctl()) + " does not exist";
       }},
      {"no cell",
       [](Installation& i) { i.cmdline.erase(i.cmdline.begin() + 7, i.cmdline.begin() + 9); },
       [](const Installation&) { return std::string("initExplain: cell not found in cmdline"); }},
      {"no topology root",
       [](Installation& i) { i.cmdline.erase(i.cmdline.begin() + 5, i.cmdline.begin() + 7); },
       [](const Installation&) {
         return std::string("initExplain: topo_global_root not found in cmdline");
       }},
      {"vtctl hangs",
       [](Installation& i) {
         // Only GetSchema hangs; the 1.5 s limit leaves GetCellInfoNames and ListAllTablets enough
         // time, so the first master's GetSchema is the call that is killed.
         i.tools.Configure({{"vtctl", {{"hang", {"GetSchema"}}}}});
         i.options.limit = std::chrono::milliseconds(1500);  // the other calls fit
       },
       [](const Installation&) {
         return std::string(
             R"(initExplain: error fetching db schema: "getDBSchema GetSchema(\"zone1-0000000100\"))"
             R"( error: Error executing vtctl: context deadline exceeded (signal: killed) : ")");
       }},
      {"vtctl fails",
       [](Installation& i) {
         // The error text "no topo\n" appears escaped inside the quoted message.
         i.tools.Configure({{"vtctl", {{"fail", {{"GetCellInfoNames", "no topo\n"}}}}}});
       },
       [](const Installation&) {
         return std::string(
             R"(initExplain: error fetching db schema: "getDBSchema GetCellInfoNames error: )"
             R"(Error executing vtctl: exit status 1 : no topo\n")");
       }},
      {"schema answer not JSON",
       [](Installation& i) {
         // An unterminated object makes the GetSchema answer fail to decode, and the decoder's
         // message is wrapped with the alias.
         i.tools.Configure({{"vtctl", {{"stdout", {{"GetSchema", "{"}}}}}});
       },
       [](const Installation&) {
         return std::string(
             R"(initExplain: error fetching db schema: "getDBSchema GetSchema(\"zone1-0000000100\"))"
             R"( error: parse error at line 1, column 2: syntax error while parsing object key -)"
             R"( unexpected end of input; expected string literal")");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation per case, so one case's change never leaks into the next.
    Installation inst;
    c.change(inst);
    auto got = inst.Init();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want(inst));
  }
}

// A vtctl that answers from memory: the cells, the tablet lines and one
// schema per alias.
VtctlRunner Answering(std::string tablets, std::function<std::string(const std::string&)> schema,
                      std::vector<std::string>* asked = nullptr) {
  return [=](const std::vector<std::string>& args) -> Result<std::string> {
    // The word right after the topology arguments is the command; `asked` records it followed by
    // the last argument when there is one.
    const std::string& cmd = args.at(kTopo.size());
    if (asked) asked->push_back(cmd + (args.size() > kTopo.size() + 1 ? " " + args.back() : ""));
    // Blanks and an empty line check that the cells are trimmed and skipped when joined.
    if (cmd == "GetCellInfoNames") return std::string("  zone1 \n\nzone2\n");
    if (cmd == "ListAllTablets") return tablets;
    // Any other command is taken as GetSchema, answered for the alias given last.
    return schema(args.back());
  };
}

// A GetSchema answer with one table definition carrying `table_schema`.
std::string SchemaAnswer(const std::string& table_schema) {
  return Json{{"database_schema", "x"},
              {"table_definitions", {{{"name", "t"}, {"schema", table_schema}}}}}
      .dump();
}

TEST(GetDBSchema, TakesMastersAndPrimariesOnly) {
  std::vector<std::string> asked;
  const std::string tablets =
      "zone1-1 ks 0 master h:1 h:2 []\n"
      "zone1-2 ks 0 replica h:1 h:2 []\n"
      "zone2-3 ks 80- primary h:1 h:2 []\n"
      "zone2-4 ks -80  master h:1 h:2 []\n"  // two blanks: the fourth word is empty
      "short line master\n";
  auto got = getDBSchema(
      kTopo,
      Answering(
          tablets, [](const std::string& alias) { return SchemaAnswer("create table " + alias); },
          &asked));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "create table zone1-1;\ncreate table zone2-3;\n");
  EXPECT_THAT(asked, ElementsAre("GetCellInfoNames", "ListAllTablets zone1,zone2",
                                 "GetSchema zone1-1", "GetSchema zone2-3"));

  // With no master, no GetSchema is asked and the result is an empty text, not an error.
  auto none = getDBSchema(kTopo, Answering("zone1-2 ks 0 replica h:1 h:2 []\n",
                                           [](const std::string&) { return std::string(); }));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(InitExplain, SchemaUpTo100000BytesPasses) {
  for (std::size_t size : {std::size_t{100000}, std::size_t{100001}}) {
    SCOPED_TRACE(size);
    Installation inst;
    // One table whose text with ";\n" makes `size` bytes.
    inst.options.vtctl = Answering("zone1-1 ks 0 master h:1 h:2 []\n", [size](const std::string&) {
      // size minus 2 letters plus ";\n" makes the schema exactly `size` bytes: 99998 + 2 = 100000.
      return SchemaAnswer(std::string(size - 2, 'x'));
    });
    auto got = inst.Init();
    // 100000 equals kMaxSchemaBytes and passes; one byte more is refused.
    if (size == 100000) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->schema.size(), size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(),
                "initExplain: the DB schema size exceed the maximum allowed of 100 KiB");
    }
  }
}

TEST(ParseVschema, RewritesTypesParametersAndDropsWhatThePlannerRefuses) {
  Json page = Json::parse(R"({"keyspaces":{
    "ks":{"sharded":true,"error":"broken",
      "vindexes":{"by_user":{},"unused_hash":{},"name_idx":{"table":"ks2.name_idx",
        "from_columns":["name","org"],"to":"keyspace_id","autocommit":true}},
      "tables":{"t":{"name":"t","owned":[{"name":"name_idx"}],
        "column_vindexes":[{"columns":["uid"],"type":"hash","name":"by_user","vindex":{}},
                           {"columns":["name","org"],"type":"lookup_unique","name":"name_idx",
                            "owned":true,"vindex":{}},
                           "not an object"],
        "ordered":[],"auto_increment":{"column":"id","sequence":{"type":"sequence"}}},
        "notatable":5}},
    "odd":"not an object"}})");
  auto got = parseVschema(page);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Expected: "error" removed; by_user gets type hash from its column vindex; unused_hash, named
  // by none, keeps its own name; name_idx gets lookup parameters with joined columns; name, owned,
  // ordered, vindex and type are gone from the tables; the sequence becomes null; entries that are
  // not objects stay as they were.
  EXPECT_EQ(Json::parse(*got), Json::parse(R"({
    "ks":{"sharded":true,
      "vindexes":{"by_user":{"type":"hash"},"unused_hash":{"type":"unused_hash"},
        "name_idx":{"type":"lookup_unique","params":{"table":"ks2.name_idx","from":"name,org",
          "to":"keyspace_id","autocommit":"true"}}},
      "tables":{"t":{"column_vindexes":[{"columns":["uid"],"name":"by_user"},
                                        {"columns":["name","org"],"name":"name_idx"},
                                        "not an object"],
        "auto_increment":{"column":"id","sequence":null}},
        "notatable":5}},
    "odd":"not an object"})"));

  // A page without "keyspaces" fails with the same message as one whose keyspaces member is not an
  // object.
  Json no_keyspaces = Json::parse(R"({"routing_rules":{}})");
  EXPECT_EQ(parseVschema(no_keyspaces).status().message(),
            "parseVschema error: incorrect vschema definition (no keyspaces)");
}

}  // namespace
}  // namespace tw::vitessexplain
