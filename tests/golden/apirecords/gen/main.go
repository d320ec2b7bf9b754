// Command gen writes the reference JSON texts of the service API records,
// encoded and decoded by the Go standard library so that the agent's own
// encoder can be compared with it byte for byte.
//
// Run from the repository root (standard library only, no module needed):
//
//	GO111MODULE=off GOCACHE=$(mktemp -d) go run tests/golden/apirecords/gen/main.go tests/golden/apirecords
//
// Outputs: <case>.json, one encoded body per case (no trailing newline), and
// decode_<record>.txt, one line per input: the input in hexadecimal, "ok" or
// "err", and the decoded value encoded again.
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

type AgentTaskStatus struct {
	Name   string `json:"name"`
	Status string `json:"status"`
	Event  string `json:"event"`
	Ts     uint32 `json:"ts"`
}

type AgentStatus struct {
	Pid     int               `json:"pid"`
	Version string            `json:"version"`
	Started uint32            `json:"started"`
	Sha     string            `json:"sha"`
	Ts      uint32            `json:"ts"`
	Tasks   []AgentTaskStatus `json:"tasks"`
}

type AgentFeature struct {
	Name        string            `json:"name"`
	Description string            `json:"description"`
	State       string            `json:"state"`
	Severity    string            `json:"severity"`
	StateExtra  string            `json:"extra"`
	Attributes  map[string]string `json:"attributes,omitempty"`
	Ts          uint32            `json:"ts"`
}

type Event struct {
	Start    uint32  `json:"start"`
	UUID     string  `json:"uuid"`
	Host     uint64  `json:"host"`
	Type     string  `json:"type"`
	Category string  `json:"category,omitempty"`
	Group    string  `json:"group"`
	Metric   string  `json:"metric"`
	Duration float64 `json:"duration"`
	Level    string  `json:"level"`
	Score    float64 `json:"score"`
	Digest   uint64  `json:"digest,string"`
	Message  string  `json:"message"`
	Meta     string  `json:"meta"`
	Action   string  `json:"action,omitempty"`
	Alert    uint32  `json:"alert,omitempty"`
	Internal bool    `json:"internal,omitempty"`
	Resolved bool    `json:"resolved,omitempty"`
}

type Query struct {
	Id      uint64              `json:"id,string"`
	Created uint32              `json:"created"`
	Type    string              `json:"type"`
	Digest  string              `json:"digest"`
	Tags    map[string][]string `json:"tags"`
}

type RuleResult struct {
	Id      string `json:"id"`
	Message string `json:"message,omitempty"`
}

type ExplainError struct {
	Code    int    `json:"code"`
	CodeStr string `json:"codeStr"`
	Message string `json:"message"`
}

type QuerySample struct {
	Query           uint64            `json:"query,string"`
	Database        string            `json:"db"`
	User            string            `json:"user"`
	Origin          string            `json:"origin"`
	ApplicationName string            `json:"applicationName"`
	Host            uint64            `json:"host"`
	Ts              uint32            `json:"ts"`
	Latency         float64           `json:"latency"`
	Text            []byte            `json:"text"`
	Truncated       bool              `json:"truncated"`
	SampleError     string            `json:"sampleerror,omitempty"`
	SampleWarnings  uint32            `json:"samplewarnings,omitempty"`
	Plan            interface{}       `json:"plan,omitempty"`
	FailedRules     []RuleResult
	ExplainError    *ExplainError     `json:"explainError,omitempty"`
	ConnectionId    string            `json:"connectionId,omitempty"`
	Internal        map[string][]byte `json:"-"`
	TextEmptyReason string            `json:"textEmptyReason,omitempty"`
}

type Tag struct {
	Key   string `json:"key"`
	Value string `json:"value"`
}

type TagsPayload struct {
	Additions []Tag    `json:"additions"`
	Removals  []string `json:"removals"`
}

type ConfigElem struct {
	Value     *string `json:"value"`
	Source    string  `json:"source,omitempty"`
	Sensitive bool    `json:"sensitive,omitempty"`
}

type ConfigData struct {
	Elems map[string]ConfigElem
}

type Assert struct {
	ID             uint64          `json:"id"`
	Host           uint64          `json:"host"`
	AssertType     uint32          `json:"assertType"`
	CheckTs        uint32          `json:"checkTs"`
	LastSeen       uint32          `json:"lastSeen"`
	Passed         bool            `json:"passed"`
	Suppressed     uint8           `json:"suppressed"`
	UserSuppressed uint32          `json:"userSuppressed"`
	Condition      string          `json:"condition"`
	Message        string          `json:"message"`
	Severity       string          `json:"severity"`
	ObjectsID      uint64          `json:"objectsID,omitempty"`
	Objects        json.RawMessage `json:"objects,omitempty"`
}

type ClusterName struct {
	Name string `json:"name"`
}

func str(s string) *string { return &s }

// The cases; the C++ test builds the same values under the same names.
func cases() map[string]interface{} {
	return map[string]interface{}{
		"agent_status": AgentStatus{
			Pid: 4242, Version: "1.4.2", Started: 1700000000, Sha: "abc123", Ts: 1700000060,
			Tasks: []AgentTaskStatus{
				{Name: "getDebugVars", Status: "Ok", Event: "", Ts: 1700000059},
				{Name: "QueryLog", Status: "Error", Event: "read <eof> & \"stopped\"", Ts: 1700000001},
			},
		},
		"agent_status_no_tasks":    AgentStatus{Pid: -1, Version: "", Started: 0, Sha: "", Ts: 4294967295},
		"agent_status_empty_tasks": AgentStatus{Pid: 1, Tasks: []AgentTaskStatus{}},
		"agent_features": []AgentFeature{
			{Name: "Explain Query Samples", Description: "plans", State: "Ok", Severity: "None",
				StateExtra: "", Attributes: map[string]string{"z": "last", "a": "first", "m<": "&"}, Ts: 17},
			{Name: "Query Log", Description: "", State: "Disabled", Severity: "Info", StateExtra: "off", Ts: 18},
			{Name: "Empty attrs", Attributes: map[string]string{}},
		},
		"agent_features_empty": []AgentFeature{},
		"event_full": Event{
			Start: 1700000000, UUID: "0123456789abcdef0123456789abcdef", Host: 18446744073709551615,
			Type: "Agent Startup", Category: "agent", Group: "system", Metric: "host.status.x",
			Duration: 1.5, Level: "warn", Score: 1e-7, Digest: 18446744073709551615,
			Message: "line1\nline2\t<b>", Meta: "{\"k\":1}", Action: "restart", Alert: 3,
			Internal: true, Resolved: true,
		},
		"event_minimal": Event{Type: "Check-in", Group: "system", Score: math.Copysign(0, -1), Duration: 1e21},
		"query_max_id": Query{Id: math.MaxUint64, Created: 1700000000, Type: "select",
			Digest: "select * from t where a = ?"},
		"query_tags": []Query{
			{Id: 1, Created: 2, Type: "insert", Digest: "insert into t values (?)",
				Tags: map[string][]string{"team": {"core", "db"}, "app": {"web"}, "empty": {}}},
			{Id: 1234567890123456789, Type: "select", Tags: map[string][]string{}},
		},
		"query_sample_minimal": QuerySample{Query: 99, Database: "db", User: "u", Origin: "10.0.0.1",
			ApplicationName: "", Host: 7, Ts: 1700000000, Latency: 0.001234, Text: []byte("abc")},
		"query_sample_full": QuerySample{
			Query: math.MaxUint64, Database: "commerce", User: "app\u2028user", Origin: "host\xffname",
			ApplicationName: "vtgate", Host: 12345678901234567890, Ts: 4294967295, Latency: 12.5,
			Text: []byte("select 1 /* a<b & c>d */\x00\xff"), Truncated: true, SampleError: "syntax error",
			SampleWarnings: 2, Plan: `{"query_block":[],"ExplainType":"vitess/json/1"}`,
			FailedRules: []RuleResult{{Id: "rule-1", Message: "too slow"}, {Id: "rule-2"}},
			ExplainError: &ExplainError{Code: 1064, CodeStr: "ER_PARSE_ERROR", Message: "near <x>"},
			ConnectionId: "42", Internal: map[string][]byte{"secret": []byte("x")},
			TextEmptyReason: "",
		},
		"query_sample_present_empty": QuerySample{Query: 0, Text: []byte{}, Plan: "",
			FailedRules: []RuleResult{}, ExplainError: &ExplainError{}, TextEmptyReason: "comments-empty",
			Latency: 1e-7},
		"query_samples": []QuerySample{
			{Query: 1, Database: "a", Latency: 100, Text: []byte("ab")},
			{Query: 2, Database: "b", Latency: 123456789.125, Text: []byte("TWSG:0f0e"), ConnectionId: "9"},
		},
		"tags_payload_additions_only": TagsPayload{Additions: []Tag{{Key: "role", Value: "primary"}, {Key: "k", Value: ""}}},
		"tags_payload_both":           TagsPayload{Additions: []Tag{}, Removals: []string{"old", "a&b"}},
		"tags_payload_absent":         TagsPayload{},
		"config_data": ConfigData{Elems: map[string]ConfigElem{
			"api-token":   {Value: str("secret"), Source: "env", Sensitive: true},
			"host-id":     {Value: str("12"), Source: "cmdline"},
			"query-log":   {},
			"empty-value": {Value: str("")},
			"binding-http": {Value: str("http://127.0.0.1:15000/?a=1&b=<2>"), Source: "file:/etc/x.conf"},
		}},
		"config_data_absent": ConfigData{},
		"config_data_empty":  ConfigData{Elems: map[string]ConfigElem{}},
		"config_elem_absent": ConfigElem{},
		"asserts": []Assert{
			{ID: 18446744073709551615, Host: 5, AssertType: 3, CheckTs: 1700000000, LastSeen: 1699999999,
				Passed: true, Suppressed: 255, UserSuppressed: 7, Condition: "x > 1", Message: "m",
				Severity: "high", ObjectsID: 77, Objects: json.RawMessage(" {\"list\" : [1, 2.50, \"<a>\"], \"n\": null} ")},
			{ID: 1, Host: 2, Condition: "c"},
		},
		"string_map":       map[string]string{"zeta": "1", "alpha": "a<b>&c", "Beta": "", "": "empty key", "\u00e9": "x"},
		"string_map_empty": map[string]string{},
		"cluster_name":     ClusterName{Name: "main-cluster"},
		"profile_bytes":    []byte("\x00\x01\x02profile\xff"),
	}
}

// Inputs for the decoders: what the service may send back, plus members of
// the wrong kind, unknown members, nulls and upper-case names.
var decodeInputs = map[string][]string{
	"string_map": {
		`{"a":"1","b":"two"}`, `{}`, `null`, `{"a":1,"b":"x"}`, `{"a":null}`, `[1]`, `"x"`,
		`{"a":"1"} trailing`, `{"a":"\u003c\ud83d\ude00"}`, `{"a":{"b":"c"},"d":"e"}`, `{"a":"1","a":"2"}`,
	},
	"int_map": {
		`{"cluster":12}`, `{"cluster":-3}`, `{"cluster":1.5,"x":2}`, `{"cluster":"12"}`, `{"name":"c","cluster":4}`,
		`{}`, `null`, `{"cluster":9223372036854775807}`, `{"cluster":9223372036854775808}`, `{"cluster":1e2}`,
	},
	"query_sample": {
		`{"query":"18446744073709551615","db":"d","text":"YWJj","truncated":true,"unknown":[1,{"x":2}]}`,
		`{"query":5}`, `{"query":"abc"}`, `{"QUERY":"7","DB":"upper"}`, `{"text":"!!"}`, `{"text":null,"FailedRules":null}`,
		`{"FailedRules":[{"id":"r","message":"m"},{"id":"s"}],"explainError":{"code":-1,"codeStr":"E","message":"x"}}`,
		`{"plan":"p","ts":4294967296}`, `{"ts":-1,"latency":"1"}`, `{"samplewarnings":3,"connectionId":"c","textEmptyReason":"text-empty"}`,
		`{"plan":null,"explainError":null,"latency":2.5e-8}`, `{"host":12345678901234567890,"ts":1.0}`,
	},
	"agent_status": {
		`{"pid":1,"version":"v","started":2,"sha":"s","ts":3,"tasks":[{"name":"n","status":"Ok","event":"e","ts":4}]}`,
		`{"tasks":[]}`, `{"tasks":null}`, `{"tasks":{}}`, `{"pid":"1"}`,
	},
	"event": {
		`{"start":1,"uuid":"u","host":2,"type":"t","category":"c","group":"g","metric":"m","duration":0.5,"level":"l","score":3,"digest":"18446744073709551615","message":"x","meta":"y","action":"a","alert":1,"internal":true,"resolved":false}`,
		`{"digest":18}`, `{"digest":"-1"}`, `{"digest":null}`, `{"internal":"true"}`,
	},
	"query": {
		`{"id":"42","created":1,"type":"select","digest":"select ?","tags":{"b":["2"],"a":["1","x"]}}`,
		`{"tags":null}`, `{"tags":{}}`, `{"tags":{"a":["x",1]}}`,
	},
	"tags_payload": {
		`{"additions":[{"key":"k","value":"v"}],"removals":["r"]}`, `{"additions":null}`, `{"removals":[]}`,
	},
	"config_data": {
		`{"Elems":{"a":{"value":null},"b":{"value":"v","source":"env","sensitive":true}}}`, `{"Elems":null}`,
		`{"elems":{}}`,
	},
	"agent_feature": {
		`{"name":"n","description":"d","state":"Ok","severity":"None","extra":"e","attributes":{"k":"v"},"ts":5}`,
		`{"attributes":null}`,
	},
	"assert": {
		`{"id":1,"host":2,"assertType":3,"checkTs":4,"lastSeen":5,"passed":true,"suppressed":255,"userSuppressed":6,"condition":"c","message":"m","severity":"s","objectsID":7,"objects":{"a":[1,"b"]}}`,
		`{"suppressed":256}`, `{"objects":null}`,
	},
}

func decodeTarget(kind string) interface{} {
	switch kind {
	case "string_map":
		return &map[string]string{}
	case "int_map":
		return &map[string]int{}
	case "query_sample":
		return &QuerySample{}
	case "agent_status":
		return &AgentStatus{}
	case "event":
		return &Event{}
	case "query":
		return &Query{}
	case "tags_payload":
		return &TagsPayload{}
	case "config_data":
		return &ConfigData{}
	case "agent_feature":
		return &AgentFeature{}
	case "assert":
		return &Assert{}
	}
	panic(kind)
}

func main() {
	dir := os.Args[1]
	for name, v := range cases() {
		b, err := json.Marshal(v)
		if err != nil {
			panic(fmt.Sprintf("%s: %v", name, err))
		}
		if err := os.WriteFile(filepath.Join(dir, name+".json"), b, 0o644); err != nil {
			panic(err)
		}
	}
	kinds := make([]string, 0, len(decodeInputs))
	for k := range decodeInputs {
		kinds = append(kinds, k)
	}
	sort.Strings(kinds)
	for _, kind := range kinds {
		var lines []string
		for _, in := range decodeInputs[kind] {
			target := decodeTarget(kind)
			// The API client reads one value from the body as a stream.
			err := json.NewDecoder(strings.NewReader(in)).Decode(target)
			status := "ok"
			if err != nil {
				status = "err"
			}
			out, merr := json.Marshal(target)
			if merr != nil {
				panic(merr)
			}
			lines = append(lines, fmt.Sprintf("%x %s %s", in, status, out))
		}
		path := filepath.Join(dir, "decode_"+kind+".txt")
		if err := os.WriteFile(path, []byte(strings.Join(lines, "\n")+"\n"), 0o644); err != nil {
			panic(err)
		}
	}
}
