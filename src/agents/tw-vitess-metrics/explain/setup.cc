/*
 * Builds the one-time set-up for vtexplain: it finds vtexplain and vtctl beside the watched
 * program, reads and rewrites the VSchema page, and collects table definitions from vtctl.
 * initExplain runs the steps in a fixed order: check vtexplain, fetch the page and run
 * parseVschema, check vtctl, read the four topology variables, then call getDBSchema. The first
 * failure ends the set-up with its message. parseVschema edits the decoded page in place, and the
 * vindex types must be gathered before the table rewrite erases them. getDBSchema makes one vtctl
 * call for the cells, one for the tablets and one GetSchema call per master or primary alias.
 */
#include "agents/tw-vitess-metrics/explain/setup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "agents/tw-vitess-metrics/explain/gojson.h"
#include "agents/tw-vitess-metrics/vitess/cluster.h"
#include "core/text/text.h"
#include "core/text/trim.h"
#include "log/log.h"

namespace tw::vitessexplain {
namespace {

using Json = nlohmann::json;

// The directory of `program` joined with `name`, cleaned; a program given
// without a directory gives the bare name.
std::string Beside(const std::string& program, const std::string& name) {
  // Examples: "/opt/vt/bin/vtgate" gives "/opt/vt/bin/vtexplain"; "/vtgate" has its slash at 0 and
  // gives "/vtexplain"; "vtgate" gives the bare "vtexplain", which CheckProgram then refuses as
  // not absolute.
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return name;
  const std::string dir = slash == 0 ? "/" : program.substr(0, slash);
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// A program the agent will run must be given by an absolute path, exist and
// carry at least one execute bit.
Status CheckProgram(const std::string& path, std::string_view what) {
  if (path.empty() || path[0] != '/') {
    return Status::Error(
        fmt::format("initExplain: {} path not absolute {}", what, text::Quote(path)));
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a program is judged by its target.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A missing file or a missing directory on the path is reported as "does not exist" with
    // kNotFound; any other stat failure uses the system's text for errno.
    if (err == ENOENT || err == ENOTDIR) {
      return Status::Error(fmt::format("initExplain: {} does not exist", text::Quote(path)),
                           ErrorKind::kNotFound);
    }
    std::string reason = std::strerror(err);
    // The system text is lowered at its first letter to fit inside the message.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Status::Error(fmt::format("initExplain: {} IsNotExist error: stat {}: {}",
                                     text::Quote(path), path, reason),
                         ErrorKind::kIO);
  }
  // Any one of the user, group or other execute bits is enough; whether this process may actually
  // run it is not checked.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Status::Error(fmt::format("initExplain: {} is not executable", text::Quote(path)));
  }
  return Status::Ok();
}

// The parameters vtexplain needs for a lookup vindex, from what the page
// prints of it: its table, its columns (joined by ",") and its target.
// Nothing for other vindexes.
Json LookupParams(const Json& printed) {
  // Returns null for anything lacking a string table, a string "to" or an array of from_columns,
  // and RewriteVindexes then writes no params.
  if (!printed.is_object()) return nullptr;
  auto table = printed.find("table");
  auto from = printed.find("from_columns");
  auto to = printed.find("to");
  if (table == printed.end() || !table->is_string() || to == printed.end() || !to->is_string() ||
      from == printed.end() || !from->is_array()) {
    return nullptr;
  }
  std::string columns;
  for (const Json& c : *from) {
    // A single non-string column makes the whole vindex parameterless.
    if (!c.is_string()) return nullptr;
    if (!columns.empty()) columns += ',';
    columns += c.get<std::string>();
  }
  Json params = Json::object();
  params["table"] = *table;
  params["from"] = columns;
  params["to"] = *to;
  auto autocommit = printed.find("autocommit");
  // Only a true boolean adds autocommit, and it is written as the string "true"; false or any
  // other type leaves it out.
  if (autocommit != printed.end() && autocommit->is_boolean() && autocommit->get<bool>()) {
    params["autocommit"] = "true";
  }
  return params;
}

// Vindex name -> type, as the column vindexes of the keyspace's tables
// name them (the first naming wins).
std::map<std::string, std::string> VindexTypes(const Json& keyspace) {
  std::map<std::string, std::string> types;
  auto tables = keyspace.find("tables");
  if (tables == keyspace.end() || !tables->is_object()) return types;
  for (const auto& [_, table] : tables->items()) {
    if (!table.is_object()) continue;
    auto cvs = table.find("column_vindexes");
    if (cvs == table.end() || !cvs->is_array()) continue;
    for (const Json& cv : *cvs) {
      if (!cv.is_object()) continue;
      auto name = cv.find("name");
      auto type = cv.find("type");
      if (name != cv.end() && name->is_string() && type != cv.end() && type->is_string()) {
        // emplace keeps the first type seen, so when two column vindexes name the same vindex with
        // different types, the table met first in the iteration wins.
        types.emplace(name->get<std::string>(), type->get<std::string>());
      }
    }
  }
  return types;
}

// Strips table members the planner refuses; entries that are not objects are left as they are.
void RewriteTables(Json& tables) {
  for (auto& [_, table] : tables.items()) {
    if (!table.is_object()) continue;
    table.erase("name");
    table.erase("ordered");
    table.erase("owned");
    auto cvs = table.find("column_vindexes");
    if (cvs != table.end() && cvs->is_array()) {
      for (Json& cv : *cvs) {
        if (!cv.is_object()) continue;
        cv.erase("vindex");
        cv.erase("type");
        cv.erase("owned");
      }
    }
    auto ai = table.find("auto_increment");
    if (ai != table.end() && ai->is_object()) {
      auto seq = ai->find("sequence");
      if (seq != ai->end() && seq->is_object()) {
        auto name = seq->find("name");
        *seq = name == seq->end() ? Json(nullptr) : Json(*name);
      }
    }
  }
}

void RewriteVindexes(Json& vindexes, const std::map<std::string, std::string>& types) {
  for (auto& [name, vindex] : vindexes.items()) {
    auto known = types.find(name);
    Json rewritten = Json::object();
    // A vindex that no column vindex names keeps its own name as type, e.g. "unused_hash" gets
    // type "unused_hash".
    rewritten["type"] = known != types.end() ? known->second : name;
    Json params = LookupParams(vindex);
    if (!params.is_null()) rewritten["params"] = std::move(params);
    // The printed members are all replaced, leaving only type and, for lookups, params.
    vindex = std::move(rewritten);
  }
}

}  // namespace

Result<std::string> parseVschema(Json& page) {
  // The page must be an object whose "keyspaces" is an object; an array there fails like a missing
  // member.
  auto ks = page.is_object() ? page.find("keyspaces") : page.end();
  if (!page.is_object() || ks == page.end() || !ks->is_object()) {
    return Status::Error("parseVschema error: incorrect vschema definition (no keyspaces)",
                         ErrorKind::kInvalid);
  }
  for (auto& [_, keyspace] : ks->items()) {
    // Keyspaces that are not objects are kept unchanged in the output.
    if (!keyspace.is_object()) continue;
    // A keyspace that failed to load carries its error; vtexplain reads no
    // such member.
    keyspace.erase("error");
    // Gathered before RewriteTables runs, because that rewrite erases the "type" members this map
    // is built from.
    const std::map<std::string, std::string> types = VindexTypes(keyspace);
    auto tables = keyspace.find("tables");
    if (tables != keyspace.end() && tables->is_object()) RewriteTables(*tables);
    auto vindexes = keyspace.find("vindexes");
    if (vindexes != keyspace.end() && vindexes->is_object()) RewriteVindexes(*vindexes, types);
  }
  // Only the keyspaces object is encoded, not the whole page.
  auto text = EncodeGoJSON(*ks);
  if (!text.ok()) return Status::Error("parseVschema Marshal error: " + text.status().message());
  log::Debugf("VSchema result: {}", *text);
  return std::move(*text);
}

Result<std::string> getDBSchema(const std::vector<std::string>& base, const VtctlRunner& vtctl) {
  // Each call prepends the topology arguments in `base` to the command words.
  auto run = [&](std::initializer_list<std::string> words) {
    std::vector<std::string> args = base;
    args.insert(args.end(), words);
    return vtctl(args);
  };
  auto cells_out = run({"GetCellInfoNames"});
  if (!cells_out.ok()) {
    return Status::Error(
        fmt::format("getDBSchema {} error: {}", "GetCellInfoNames", cells_out.status().message()),
        cells_out.status().kind());
  }
  std::string cells;
  std::string_view rest = *cells_out;
  // Example: "  zone1 \n\nzone2\n" gives "zone1,zone2", because lines are trimmed and blank ones
  // skipped.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = text::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!cells.empty()) cells += ',';
    cells += line;
  }

  auto tablets = run({"ListAllTablets", cells});
  if (!tablets.ok()) {
    return Status::Error(
        fmt::format("getDBSchema {} error: {}", "ListAllTablets", tablets.status().message()),
        tablets.status().kind());
  }
  std::vector<std::string> aliases;
  rest = *tablets;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Words are split on single blanks, so two blanks in a row make an empty word and shift the
    // type column: "zone2-4 ks -80  master" has an empty fourth word and is skipped.
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
      const std::size_t blank = line.find(' ', start);
      words.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    // Vitess prints the master type as "primary" in later releases.
    if (words.size() >= 4 && (words[3] == "master" || words[3] == "primary")) {
      aliases.emplace_back(words[0]);
    }
  }

  std::string schema;
  std::size_t count = 0;
  for (const std::string& alias : aliases) {
    auto fail = [&](const std::string& why, ErrorKind kind) {
      return Status::Error(
          fmt::format("getDBSchema {}({}) error: {}", "GetSchema", text::Quote(alias), why), kind);
    };
    auto out = run({"GetSchema", alias});
    if (!out.ok()) return fail(out.status().message(), out.status().kind());
    auto res = DecodeGoJSON(*out);
    if (!res.ok()) return fail(res.status().message(), ErrorKind::kInvalid);
    if (!res->is_object()) {
      return fail(fmt::format("json: cannot unmarshal {} into Go value of type GetSchemaRes",
                              GoTypeWord(*res)),
                  ErrorKind::kInvalid);
    }
    auto defs = res->find("table_definitions");
    // An alias answering with no table_definitions member, or a null one, adds nothing and the
    // loop goes on to the next alias.
    if (defs == res->end() || defs->is_null()) continue;
    if (!defs->is_array()) {
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field "
                              "GetSchemaRes.table_definitions of type []TableDefinitions",
                              GoTypeWord(*defs)),
                  ErrorKind::kInvalid);
    }
    for (const Json& def : *defs) {
      // Null definitions are skipped; a definition without a schema, or with a null one, still
      // adds ";\n" and counts.
      if (def.is_null()) continue;
      auto s = def.is_object() ? def.find("schema") : def.end();
      if (!def.is_object() || (s != def.end() && !s->is_string() && !s->is_null())) {
        return fail("json: cannot unmarshal " +
                        std::string(GoTypeWord(def.is_object() ? *s : def)) +
                        " into Go struct field TableDefinitions.table_definitions.schema of "
                        "type string",
                    ErrorKind::kInvalid);
      }
      // get_ref appends the stored string without making a copy of it first.
      if (s != def.end() && s->is_string()) schema += s->get_ref<const std::string&>();
      schema += ";\n";
      ++count;
    }
    // After the break the text is already past the limit, and initExplain refuses it below.
    if (schema.size() > kMaxSchemaBytes) break;  // too long to be used anyway
  }
  log::Debugf("getDBSchema {} schemas", count);
  return schema;
}

Result<ExplainSetup> initExplain(vitess::vitessDB& client, const Json& vars,
                                 const InitOptions& options) {
  auto cmd = vitess::CmdlineOf(vars);
  if (!cmd.ok()) return cmd.status();
  // The command line entry under the empty key is used as the watched program's path.
  const std::string& program = cmd->at("");

  ExplainSetup setup;
  setup.vtexplain = Beside(program, "vtexplain");
  // vtexplain is checked before the VSchema is fetched, and vtctl only after the VSchema has been
  // parsed, so a missing vtctl is reported only when everything before it succeeds.
  if (Status st = CheckProgram(setup.vtexplain, "vtexplain"); !st.ok()) return st;

  Json page;
  if (Status st = client.JsonRequest("/debug/vschema", &page); !st.ok()) {
    return Status::Error(
        fmt::format("initExplain: error fetching vschema: {}", text::Quote(st.message())),
        st.kind());
  }
  auto vschema = parseVschema(page);
  // The parse error is returned as it is, without the "initExplain:" prefix.
  if (!vschema.ok()) return vschema.status();
  setup.vschema = std::move(*vschema);

  setup.vtctl = Beside(program, "vtctl");
  if (Status st = CheckProgram(setup.vtctl, "vtctl"); !st.ok()) return st;

  std::map<std::string, std::string> topo;
  for (const char* name :
       {"topo_implementation", "topo_global_server_address", "topo_global_root", "cell"}) {
    auto v = vitess::getCmdVariable(*cmd, name);
    if (!v.ok()) return Status::Error("initExplain: " + v.status().message(), v.status().kind());
    topo[name] = *v;
  }
  setup.vtctl_args = {"-topo_implementation",        topo["topo_implementation"],
                      "-topo_global_server_address", topo["topo_global_server_address"],
                      "-topo_global_root",           topo["topo_global_root"]};

  VtctlRunner vtctl = options.vtctl;
  if (!vtctl) {
    // The runner captures the path and limit by value, so it does not refer to `setup` or
    // `options` after they are gone.
    vtctl = [path = setup.vtctl, limit = options.limit](const std::vector<std::string>& args) {
      return sendCmdToVTClient(path, args, limit);
    };
  }
  auto schema = getDBSchema(setup.vtctl_args, vtctl);
  if (!schema.ok()) {
    return Status::Error(fmt::format("initExplain: error fetching db schema: {}",
                                     text::Quote(schema.status().message())),
                         schema.status().kind());
  }
  log::Debugf("dbschema is {} bytes long", schema->size());
  // The check is strictly greater: exactly 100000 bytes passes. The message divides by 1000,
  // giving 100.
  if (schema->size() > kMaxSchemaBytes) {
    return Status::Error(
        fmt::format("initExplain: the DB schema size exceed the maximum allowed of {} KiB",
                    kMaxSchemaBytes / 1000));
  }
  setup.schema = std::move(*schema);
  return setup;
}

}  // namespace tw::vitessexplain
