package main

// Checks of the fixtures in the parent folder:
//   - Go's own gob decoder, decoding into the agent's QuerySample, gives the
//     records and the end listed in each <name>.expected.json;
//   - an independent decoder written only from the byte rules in the
//     README gives the same, so those rules match what Go wrote;
//   - single values are encoded with the bytes the README states;
//   - minimal.gob is byte for byte the stream the README walks through.
//
// Run: go test   (from this folder)

import (
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
)

const dir = ".."

func loadExpected(t *testing.T) map[string]ExpectedStream {
	t.Helper()
	files, err := filepath.Glob(filepath.Join(dir, "*.expected.json"))
	if err != nil || len(files) == 0 {
		t.Fatalf("no expected files in %s: %v", dir, err)
	}
	all := map[string]ExpectedStream{}
	for _, f := range files {
		raw, err := os.ReadFile(f)
		if err != nil {
			t.Fatal(err)
		}
		var e ExpectedStream
		if err := json.Unmarshal(raw, &e); err != nil {
			t.Fatalf("%s: %v", f, err)
		}
		if e.Stream != strings.TrimSuffix(filepath.Base(f), ".expected.json")+".gob" {
			t.Fatalf("%s names stream %q", f, e.Stream)
		}
		all[e.Stream] = e
	}
	return all
}

// goDecode reads a stream with Go's decoder, each record into a fresh value.
func goDecode(data []byte) ([]ExpectedRecord, string, error) {
	dec := gob.NewDecoder(bytes.NewReader(data))
	var recs []ExpectedRecord
	for {
		var s QuerySample
		err := dec.Decode(&s)
		if err == io.EOF {
			return recs, "eof", nil
		}
		if err != nil {
			return recs, "error", err
		}
		recs = append(recs, Expect(s))
	}
}

func rulesDecodeAll(data []byte) ([]ExpectedRecord, string, error) {
	d := &ruleDecoder{data: data, defs: map[int]*typeDef{}}
	var recs []ExpectedRecord
	for {
		m, err := d.next()
		if err == io.EOF {
			return recs, "eof", nil
		}
		if err != nil {
			return recs, "error", err
		}
		r, err := toExpected(m)
		if err != nil {
			return recs, "error", fmt.Errorf("record %d: %w", len(recs), err)
		}
		recs = append(recs, r)
	}
}

func TestStreamsDecodeToExpected(t *testing.T) {
	want := map[string]bool{
		"one_full.gob": true, "minimal.gob": true, "many.gob": true, "plan_absent_and_nil.gob": true,
		"truncated.gob": true, "extra_field.gob": true, "sender_order.gob": true,
		"extra_compound.gob": true, "extra_interface_def.gob": true,
	}
	all := loadExpected(t)
	for name := range want {
		if _, ok := all[name]; !ok {
			t.Errorf("no expected file for %s", name)
		}
	}
	decoders := map[string]func([]byte) ([]ExpectedRecord, string, error){
		"encoding/gob": goDecode,
		"README rules": rulesDecodeAll,
	}
	for name, exp := range all {
		data, err := os.ReadFile(filepath.Join(dir, name))
		if err != nil {
			t.Fatal(err)
		}
		for dname, decode := range decoders {
			t.Run(name+"/"+dname, func(t *testing.T) {
				recs, end, err := decode(data)
				if end != exp.End {
					t.Errorf("end %q (%v), want %q", end, err, exp.End)
				}
				if end == "error" {
					t.Logf("error after %d records: %v", len(recs), err)
				}
				if len(recs) != len(exp.Records) {
					t.Fatalf("%d records, want %d", len(recs), len(exp.Records))
				}
				for i := range recs {
					if !reflect.DeepEqual(recs[i], exp.Records[i]) {
						g, _ := json.Marshal(recs[i])
						w, _ := json.Marshal(exp.Records[i])
						t.Errorf("record %d:\n got %s\nwant %s", i, g, w)
					}
				}
			})
		}
	}
}

// TestValueBytes checks single encodings against the bytes the README gives.
// Each case is the value message of a one-field record, after the type id.
func TestValueBytes(t *testing.T) {
	type U struct{ V []uint64 }
	type I struct{ V []int64 }
	type F struct{ V []float64 }
	type B struct{ V []bool }
	type SB struct {
		S string
		B []byte
	}
	type M struct{ M map[string][]byte }
	type P struct{ P interface{} }
	type E struct{ E *ExplainError }
	type Z struct {
		A, B uint
		C    uint
		L    float64
		T    bool
	}
	cases := []struct {
		name string
		v    interface{}
		hex  string
	}{
		{"unsigned", U{[]uint64{0, 127, 128, 256, math.MaxUint64}}, "01 05 00 7f ff80 fe0100 f8ffffffffffffffff 00"},
		{"signed", I{[]int64{0, 1, -1, 63, -64, 64, -65, math.MinInt64, math.MaxInt64}}, "01 09 00 02 01 7e 7f ff80 ff81 f8ffffffffffffffff f8fffffffffffffffe 00"},
		{"float", F{[]float64{17, 0, 2, 0.5, math.Copysign(0, -1)}}, "01 05 fe3140 00 40 fee03f ff80 00"},
		{"bool", B{[]bool{false, true}}, "01 02 00 01 00"},
		{"text and bytes", SB{"hé", []byte{0, 255}}, "01 03 68c3a9 01 02 00ff 00"},
		{"map", M{map[string][]byte{"k": []byte("v")}}, "01 01 01 6b 01 76 00"},
		{"empty map that exists is sent", M{map[string][]byte{}}, "01 00 00"},
		{"nil map is not sent", M{nil}, "00"},
		{"interface holding empty text", P{""}, "01 06 737472696e67 0c 02 00 00 00"},
		{"interface holding text", P{"ab"}, "01 06 737472696e67 0c 04 00 02 6162 00"},
		{"absent interface is not sent", P{nil}, "00"},
		{"present record with zero fields", E{&ExplainError{}}, "01 00 00"},
		{"absent record is not sent", E{nil}, "00"},
		{"zero values are skipped in the deltas", Z{C: 5, T: true}, "03 05 02 01 00"},
		{"negative zero float is not sent", Z{L: math.Copysign(0, -1)}, "00"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var buf bytes.Buffer
			enc := gob.NewEncoder(&buf)
			if err := enc.Encode(c.v); err != nil {
				t.Fatal(err)
			}
			buf.Reset() // the second value comes without type definitions
			if err := enc.Encode(c.v); err != nil {
				t.Fatal(err)
			}
			msg := buf.Bytes()
			n, k, err := readUint(msg)
			if err != nil || int(n) != len(msg)-k {
				t.Fatalf("bad message length in % x", msg)
			}
			_, k2, _ := readUint(msg[k:])
			got := hex.EncodeToString(msg[k+k2:])
			if want := strings.ReplaceAll(c.hex, " ", ""); got != want {
				t.Errorf("got %s, want %s", got, want)
			}
		})
	}
}

// minimalHex is minimal.gob as the README walks through it.
const minimalHex = `
fe010d ff81 03 01 01 0b 517565727953616d706c65 01 ff82 00
  01 12
  01 05 5175657279 01 06 00
  01 08 4461746162617365 01 0c 00
  01 04 55736572 01 0c 00
  01 06 4f726967696e 01 0c 00
  01 0f 4170706c69636174696f6e4e616d65 01 0c 00
  01 04 486f7374 01 06 00
  01 02 5473 01 06 00
  01 07 4c6174656e6379 01 08 00
  01 04 54657874 01 0a 00
  01 09 5472756e6361746564 01 02 00
  01 0b 53616d706c654572726f72 01 0c 00
  01 0e 53616d706c655761726e696e6773 01 06 00
  01 04 506c616e 01 10 00
  01 0b 4661696c656452756c6573 01 ff86 00
  01 0c 4578706c61696e4572726f72 01 ff88 00
  01 0c 436f6e6e656374696f6e4964 01 0c 00
  01 08 496e7465726e616c 01 ff8a 00
  01 0f 54657874456d707479526561736f6e 01 0c 00
  00 00
20 ff85 02 01 01 11 5b5d6d61696e2e52756c65526573756c74 01 ff86 00 01 ff84 00 00
2b ff83 03 01 01 0a 52756c65526573756c74 01 ff84 00 01 02
  01 02 4964 01 0c 00
  01 07 4d657373616765 01 0c 00
  00 00
3b ff87 03 01 01 0c 4578706c61696e4572726f72 01 ff88 00 01 03
  01 04 436f6465 01 04 00
  01 07 436f6465537472 01 0c 00
  01 07 4d657373616765 01 0c 00
  00 00
22 ff89 04 01 01 12 6d61705b737472696e675d5b5d75696e7438 01 ff8a 00 01 0c 01 0a 00 00
11 ff82 01 fe04d2 08 08 53454c4543542031 00
`

func TestMinimalMatchesReadme(t *testing.T) {
	data, err := os.ReadFile(filepath.Join(dir, "minimal.gob"))
	if err != nil {
		t.Fatal(err)
	}
	want := strings.Join(strings.Fields(minimalHex), "")
	if got := hex.EncodeToString(data); got != want {
		t.Errorf("minimal.gob is\n%s\nthe README shows\n%s", got, want)
	}
}

// ---------------------------------------------------------------------------
// An independent decoder, written from the byte rules alone (no encoding/gob).

type fieldDef struct {
	name string
	id   int
}

type typeDef struct {
	kind   string // "array", "list", "record", "map"
	name   string
	elem   int
	key    int
	length int
	fields []fieldDef
}

// ifaceValue is a decoded interface: the concrete type's name and value.
type ifaceValue struct {
	name  string
	value interface{}
}

type mapPair struct{ key, value interface{} }

type ruleDecoder struct {
	data []byte // the stream not yet read
	msg  []byte // the rest of the current message
	defs map[int]*typeDef
}

var errShort = errors.New("message ends inside a value")

type decodeError struct{ err error }

func fail(format string, a ...interface{}) { panic(decodeError{fmt.Errorf(format, a...)}) }

// readUint reads one unsigned number; Go must have written it minimally.
func readUint(b []byte) (uint64, int, error) {
	if len(b) == 0 {
		return 0, 0, errShort
	}
	c := b[0]
	if c < 0x80 {
		return uint64(c), 1, nil
	}
	k := -int(int8(c))
	if k < 1 || k > 8 {
		return 0, 0, fmt.Errorf("bad byte count %#x", c)
	}
	if len(b) < 1+k {
		return 0, 0, errShort
	}
	if b[1] == 0 {
		return 0, 0, fmt.Errorf("leading zero byte in % x", b[:1+k])
	}
	var x uint64
	for _, v := range b[1 : 1+k] {
		x = x<<8 | uint64(v)
	}
	if x < 0x80 {
		return 0, 0, fmt.Errorf("%d written in %d bytes", x, 1+k)
	}
	return x, 1 + k, nil
}

// nextMessage makes the next message of the stream current.
func (d *ruleDecoder) nextMessage() error {
	if len(d.data) == 0 {
		return io.EOF
	}
	n, k, err := readUint(d.data)
	if err == errShort || (err == nil && n > uint64(len(d.data)-k)) {
		return io.ErrUnexpectedEOF
	}
	if err != nil {
		return err
	}
	if n == 0 {
		return errors.New("empty message")
	}
	d.msg = d.data[k : k+int(n)]
	d.data = d.data[k+int(n):]
	return nil
}

func (d *ruleDecoder) uint() uint64 {
	x, k, err := readUint(d.msg)
	if err != nil {
		fail("%v", err)
	}
	d.msg = d.msg[k:]
	return x
}

func (d *ruleDecoder) int() int64 {
	u := d.uint()
	if u&1 != 0 {
		return ^int64(u >> 1)
	}
	return int64(u >> 1)
}

func (d *ruleDecoder) bytes() []byte {
	n := d.uint()
	if n > uint64(len(d.msg)) {
		fail("%v", errShort)
	}
	b := append([]byte{}, d.msg[:n]...)
	d.msg = d.msg[n:]
	return b
}

func (d *ruleDecoder) float() float64 {
	u := d.uint()
	var r uint64
	for i := 0; i < 8; i++ { // reverse the byte order
		r = r<<8 | (u >> (8 * i) & 0xff)
	}
	return math.Float64frombits(r)
}

// record reads field increments until the 0 that ends a record value.
func (d *ruleDecoder) record(field func(n int)) {
	n := -1
	for {
		delta := d.uint()
		if delta == 0 {
			return
		}
		n += int(delta)
		field(n)
	}
}

func (d *ruleDecoder) common(def *typeDef, id int) {
	d.record(func(n int) {
		switch n {
		case 0:
			def.name = string(d.bytes())
		case 1:
			if got := int(d.int()); got != id {
				fail("definition of %d carries id %d", id, got)
			}
		default:
			fail("common part has field %d", n)
		}
	})
}

// definition reads the definition of type id.
func (d *ruleDecoder) definition(id int) {
	if id <= 64 {
		fail("definition of predefined id %d", id)
	}
	def := &typeDef{}
	kinds := 0
	d.record(func(n int) {
		kinds++
		switch n {
		case 0:
			def.kind = "array"
			d.record(func(n int) {
				switch n {
				case 0:
					d.common(def, id)
				case 1:
					def.elem = int(d.int())
				case 2:
					def.length = int(d.int())
				default:
					fail("array definition field %d", n)
				}
			})
		case 1:
			def.kind = "list"
			d.record(func(n int) {
				switch n {
				case 0:
					d.common(def, id)
				case 1:
					def.elem = int(d.int())
				default:
					fail("list definition field %d", n)
				}
			})
		case 2:
			def.kind = "record"
			d.record(func(n int) {
				switch n {
				case 0:
					d.common(def, id)
				case 1:
					for i := d.uint(); i > 0; i-- {
						var f fieldDef
						d.record(func(n int) {
							switch n {
							case 0:
								f.name = string(d.bytes())
							case 1:
								f.id = int(d.int())
							default:
								fail("field definition field %d", n)
							}
						})
						def.fields = append(def.fields, f)
					}
				default:
					fail("record definition field %d", n)
				}
			})
		case 3:
			def.kind = "map"
			d.record(func(n int) {
				switch n {
				case 0:
					d.common(def, id)
				case 1:
					def.key = int(d.int())
				case 2:
					def.elem = int(d.int())
				default:
					fail("map definition field %d", n)
				}
			})
		default:
			fail("type definition field %d (custom encoders are not expected)", n)
		}
	})
	if kinds != 1 {
		fail("type definition with %d parts", kinds)
	}
	d.defs[id] = def
}

// value reads one value of type id.
func (d *ruleDecoder) value(id int) interface{} {
	switch id {
	case 1:
		switch d.uint() {
		case 0:
			return false
		case 1:
			return true
		}
		fail("bad bool")
	case 2:
		return d.int()
	case 3:
		return d.uint()
	case 4:
		return d.float()
	case 5:
		return d.bytes()
	case 6:
		return string(d.bytes())
	case 7:
		re := d.float()
		return complex(re, d.float())
	case 8:
		return d.iface()
	}
	def := d.defs[id]
	if def == nil {
		fail("value of undefined type %d", id)
	}
	switch def.kind {
	case "record":
		m := map[string]interface{}{}
		d.record(func(n int) {
			if n >= len(def.fields) {
				fail("field %d of %s, which has %d", n, def.name, len(def.fields))
			}
			m[def.fields[n].name] = d.value(def.fields[n].id)
		})
		return m
	case "list", "array":
		n := d.uint()
		if def.kind == "array" && int(n) != def.length {
			fail("array of %d elements, defined with %d", n, def.length)
		}
		l := []interface{}{}
		for ; n > 0; n-- {
			l = append(l, d.value(def.elem))
		}
		return l
	case "map":
		var l []mapPair
		for n := d.uint(); n > 0; n-- {
			k := d.value(def.key)
			l = append(l, mapPair{k, d.value(def.elem)})
		}
		return l
	}
	fail("bad definition %+v", def)
	return nil
}

// iface reads an interface value: the concrete type's name (empty: absent),
// then any definitions, then the type id, a byte count and the value.
func (d *ruleDecoder) iface() interface{} {
	name := string(d.bytes())
	if name == "" {
		return nil
	}
	for {
		id := int(d.int())
		if id < 0 {
			d.definition(-id)
			// After a definition comes a byte count. When the definition
			// ended the message, that count is the next message's length:
			// the value goes on in the next message.
			if len(d.msg) == 0 {
				if err := d.nextMessage(); err != nil {
					fail("interface value cut: %v", err)
				}
			} else {
				d.uint()
			}
			continue
		}
		count := d.uint()
		before := len(d.msg)
		if def := d.defs[id]; def == nil || def.kind != "record" {
			if d.uint() != 0 {
				fail("non-record value in an interface without its 0 byte")
			}
		}
		v := d.value(id)
		if used := before - len(d.msg); uint64(used) != count {
			fail("interface value of %d bytes, announced %d", used, count)
		}
		return ifaceValue{name, v}
	}
}

// next returns the next top-level value as a field-name map.
func (d *ruleDecoder) next() (rec map[string]interface{}, err error) {
	defer func() {
		if r := recover(); r != nil {
			de, ok := r.(decodeError)
			if !ok {
				panic(r)
			}
			err = de.err
		}
	}()
	sawDefinition := false
	for {
		if err := d.nextMessage(); err != nil {
			if err == io.EOF && sawDefinition {
				err = io.ErrUnexpectedEOF
			}
			return nil, err
		}
		id := int(d.int())
		if id < 0 {
			d.definition(-id)
			sawDefinition = true
		} else {
			def := d.defs[id]
			if def == nil || def.kind != "record" {
				fail("top-level value of type %d is not a record", id)
			}
			rec = d.value(id).(map[string]interface{})
		}
		if len(d.msg) != 0 {
			fail("%d bytes left in the message", len(d.msg))
		}
		if rec != nil {
			return rec, nil
		}
	}
}

// toExpected keeps the agent's fields of a decoded record, checking types.
func toExpected(m map[string]interface{}) (e ExpectedRecord, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("%v", r)
		}
	}()
	u32 := func(v interface{}) uint32 {
		u := v.(uint64)
		if u > math.MaxUint32 {
			panic("out of range")
		}
		return uint32(u)
	}
	str := func(v interface{}) string { return v.(string) }
	e.FailedRules = []RuleResult{}
	e.Internal = map[string]string{}
	for name, v := range m {
		switch name {
		case "Query":
			e.Query = v.(uint64)
		case "Database":
			e.Database = str(v)
		case "User":
			e.User = str(v)
		case "Origin":
			e.Origin = str(v)
		case "ApplicationName":
			e.ApplicationName = str(v)
		case "Host":
			e.Host = v.(uint64)
		case "Ts":
			e.Ts = u32(v)
		case "Latency":
			e.Latency = v.(float64)
		case "Text":
			e.Text = base64.StdEncoding.EncodeToString(v.([]byte))
		case "Truncated":
			e.Truncated = v.(bool)
		case "SampleError":
			e.SampleError = str(v)
		case "SampleWarnings":
			e.SampleWarnings = u32(v)
		case "Plan":
			if v != nil {
				iv := v.(ifaceValue)
				if iv.name != "string" {
					panic("Plan holds " + iv.name)
				}
				p := iv.value.(string)
				e.Plan = &p
			}
		case "FailedRules":
			for _, r := range v.([]interface{}) {
				var rr RuleResult
				for k, f := range r.(map[string]interface{}) {
					switch k {
					case "Id":
						rr.Id = str(f)
					case "Message":
						rr.Message = str(f)
					}
				}
				e.FailedRules = append(e.FailedRules, rr)
			}
		case "ExplainError":
			x := &ExplainError{}
			for k, f := range v.(map[string]interface{}) {
				switch k {
				case "Code":
					x.Code = int(f.(int64))
				case "CodeStr":
					x.CodeStr = str(f)
				case "Message":
					x.Message = str(f)
				}
			}
			e.ExplainError = x
		case "ConnectionId":
			e.ConnectionId = str(v)
		case "Internal":
			for _, p := range v.([]mapPair) {
				e.Internal[str(p.key)] = base64.StdEncoding.EncodeToString(p.value.([]byte))
			}
		case "TextEmptyReason":
			e.TextEmptyReason = str(v)
		}
	}
	return e, nil
}
