/*
 * Turns the client's API records into JSON text through a json::Writer, with one Write overload
 * per record type. Each overload opens an object, writes its keys in a fixed order, and closes it.
 * Nested records, lists and optional values are passed on to the matching overload. Some fields
 * are left out when they are zero, false or empty. Optional lists and maps are written as null
 * when absent. EncodeBytes sizes a writer for one Base64 string and returns its text.
 */
#include "api-client/codec.h"

namespace tw::apiclient {

void Write(json::Writer& w, const std::string& v) { w.String(v); }

void Write(json::Writer& w, const StringMap& v) {
  w.BeginObject();
  for (const auto& [k, val] : v) {
    w.Key(k);
    w.String(val);
  }
  w.EndObject();
}

void Write(json::Writer& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("status");
  w.String(v.Status);
  w.Key("event");
  w.String(v.Event);
  w.Key("ts");
  w.Uint(v.Ts);
  w.EndObject();
}

void Write(json::Writer& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid");
  w.Int(v.Pid);
  w.Key("version");
  w.String(v.Version);
  w.Key("started");
  w.Uint(v.Started);
  w.Key("sha");
  w.String(v.Sha);
  w.Key("ts");
  w.Uint(v.Ts);
  w.Key("tasks");
  // tasks is an optional list, so an absent list is written as null and a present empty one as [].
  Write(w, v.tasks);
  w.EndObject();
}

void Write(json::Writer& w, const AgentFeature& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("description");
  w.String(v.Description);
  w.Key("state");
  w.String(v.State);
  w.Key("severity");
  w.String(v.Severity);
  w.Key("extra");
  w.String(v.StateExtra);
  // An empty map drops the key entirely, so the reader cannot tell "no attributes" from "empty
  // attributes".
  if (!v.Attributes.empty()) {
    w.Key("attributes");
    Write(w, v.Attributes);
  }
  w.Key("ts");
  w.Uint(v.Ts);
  w.EndObject();
}

void Write(json::Writer& w, const Event& v) {
  w.BeginObject();
  w.Key("start");
  w.Uint(v.Start);
  w.Key("uuid");
  w.String(v.UUID);
  w.Key("host");
  // Host goes out as a JSON number, while Digest below goes out as text; both are 64-bit.
  w.Uint(v.Host);
  w.Key("type");
  w.String(v.Type);
  if (!v.Category.empty()) {
    w.Key("category");
    w.String(v.Category);
  }
  w.Key("group");
  w.String(v.Group);
  w.Key("metric");
  w.String(v.Metric);
  w.Key("duration");
  // Floats must be finite: Encode fails with "json: unsupported value" for NaN or infinity.
  w.Float(v.Duration);
  w.Key("level");
  w.String(v.Level);
  w.Key("score");
  w.Float(v.Score);
  w.Key("digest");
  // UintText writes the decimal digits as a JSON string, e.g. 18446744073709551615 becomes
  // "18446744073709551615", so readers limited to doubles keep every digit.
  w.UintText(v.Digest);
  w.Key("message");
  w.String(v.Message);
  w.Key("meta");
  w.String(v.Meta);
  if (!v.Action.empty()) {
    w.Key("action");
    w.String(v.Action);
  }
  // A zero alert is left out, so zero cannot be sent as an explicit value.
  if (v.Alert != 0) {
    w.Key("alert");
    w.Uint(v.Alert);
  }
  // Only true is written; false and the missing key mean the same to the reader.
  if (v.Internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (v.Resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Query& v) {
  w.BeginObject();
  w.Key("id");
  w.UintText(v.Id);
  w.Key("created");
  w.Uint(v.Created);
  w.Key("type");
  w.String(v.Type);
  w.Key("digest");
  w.String(v.Digest);
  w.Key("tags");
  // An absent tags map is written as null and a present empty one as {}. Each value list is
  // written as given, so an empty list appears as [].
  if (v.Tags) {
    w.BeginObject();
    for (const auto& [name, values] : *v.Tags) {
      w.Key(name);
      Write(w, values);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(json::Writer& w, const RuleResult& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.Id);
  if (!v.Message.empty()) {
    w.Key("message");
    w.String(v.Message);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ExplainError& v) {
  w.BeginObject();
  w.Key("code");
  w.Int(v.Code);
  w.Key("codeStr");
  w.String(v.CodeStr);
  w.Key("message");
  w.String(v.Message);
  w.EndObject();
}

void Write(json::Writer& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("query");
  // The query id is written as text, but host below is a plain number.
  w.UintText(v.Query);
  w.Key("db");
  w.String(v.Database);
  w.Key("user");
  w.String(v.User);
  w.Key("origin");
  w.String(v.Origin);
  w.Key("applicationName");
  w.String(v.ApplicationName);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("ts");
  w.Uint(v.Ts);
  w.Key("latency");
  w.Float(v.Latency);
  w.Key("text");
  // Text is written as Base64. An absent text is null and a present empty one is "", which keeps
  // the two cases apart.
  if (v.Text) {
    w.Bytes(*v.Text);
  } else {
    w.Null();
  }
  w.Key("truncated");
  w.Bool(v.Truncated);
  if (!v.SampleError.empty()) {
    w.Key("sampleerror");
    w.String(v.SampleError);
  }
  if (v.SampleWarnings != 0) {
    w.Key("samplewarnings");
    w.Uint(v.SampleWarnings);
  }
  // Unlike text, an absent plan drops the key instead of writing null.
  if (v.Plan) {
    w.Key("plan");
    w.String(*v.Plan);
  }
  // The capitalised key is the name the service reads. An absent list is written as null.
  w.Key("FailedRules");
  Write(w, v.FailedRules);
  if (v.ExplainError) {
    w.Key("explainError");
    Write(w, *v.ExplainError);
  }
  if (!v.ConnectionId.empty()) {
    w.Key("connectionId");
    w.String(v.ConnectionId);
  }
  if (!v.TextEmptyReason.empty()) {
    w.Key("textEmptyReason");
    w.String(v.TextEmptyReason);
  }
  // QuerySample::Internal has no key here, so agent-side attributes never appear in the body.
  w.EndObject();
}

void Write(json::Writer& w, const Tag& v) {
  w.BeginObject();
  w.Key("key");
  w.String(v.Key);
  w.Key("value");
  w.String(v.Value);
  w.EndObject();
}

void Write(json::Writer& w, const TagsPayload& v) {
  w.BeginObject();
  w.Key("additions");
  Write(w, v.additions);
  w.Key("removals");
  Write(w, v.removals);
  w.EndObject();
}

void Write(json::Writer& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  // A missing value is written as null, not "".
  Write(w, v.Value);
  if (!v.Source.empty()) {
    w.Key("source");
    w.String(v.Source);
  }
  if (v.Sensitive) {
    w.Key("sensitive");
    w.Bool(true);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems");
  // Absent Elems is written as null and present empty Elems as {}.
  if (v.Elems) {
    w.BeginObject();
    for (const auto& [name, elem] : *v.Elems) {
      w.Key(name);
      Write(w, elem);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(json::Writer& w, const Assert& v) {
  w.BeginObject();
  w.Key("id");
  w.Uint(v.ID);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("assertType");
  w.Uint(v.AssertType);
  w.Key("checkTs");
  w.Uint(v.CheckTs);
  w.Key("lastSeen");
  w.Uint(v.LastSeen);
  w.Key("passed");
  w.Bool(v.Passed);
  w.Key("suppressed");
  // Suppressed is a uint8_t; passing it to Uint writes a number from 0 to 255 rather than a
  // character.
  w.Uint(v.Suppressed);
  w.Key("userSuppressed");
  w.Uint(v.UserSuppressed);
  w.Key("condition");
  w.String(v.Condition);
  w.Key("message");
  w.String(v.Message);
  w.Key("severity");
  w.String(v.Severity);
  if (v.ObjectsID != 0) {
    w.Key("objectsID");
    w.Uint(v.ObjectsID);
  }
  if (!v.Objects.empty()) {
    w.Key("objects");
    // Objects must itself be JSON: Encode fails with "invalid raw JSON value" for text such as
    // {"a":.
    w.Raw(v.Objects);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ClusterName& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.EndObject();
}

std::string EncodeBytes(std::string_view bytes) {
  // Base64 of n bytes takes 4·ceil(n/3) characters, plus 2 for the quotes; for 11 bytes that is
  // (13/3)·4+2 = 18.
  json::Writer w((bytes.size() + 2) / 3 * 4 + 2);
  w.Bytes(bytes);
  // The result is a quoted JSON string, not bare Base64.
  return w.text();
}

}  // namespace tw::apiclient
