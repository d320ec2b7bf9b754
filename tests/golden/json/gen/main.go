// Command gen writes the reference tables for the JSON text helpers, using
// the Go standard library's own encoder and decoder as the authority.
//
// Run from the repository root (standard library only, no module needed):
//
//	GO111MODULE=off GOCACHE=$(mktemp -d) go run tests/golden/json/gen/main.go tests/golden/json
//
// Each output file holds one case per line; fields are separated by a single
// space and byte strings are given in hexadecimal so every line is plain
// ASCII apart from the encoder output itself.
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
	"os"
	"path/filepath"
	"strings"
)

func must(err error) {
	if err != nil {
		panic(err)
	}
}

func write(dir, name string, lines []string) {
	must(os.WriteFile(filepath.Join(dir, name), []byte(strings.Join(lines, "\n")+"\n"), 0o644))
}

func floats() []string {
	vals := []float64{
		0, math.Copysign(0, -1), 1, -1, 0.1, 0.2, 0.3, 1.5, 100, 1e6, 1e20, 1e21, 1e22,
		123456789012345680000, 1.2345678901234567e20, 1e-6, 1e-7, 1.5e-7, 2.5e-10, 1e-4, 1e-5,
		0.000001, 0.0000012345, 5e-324, math.SmallestNonzeroFloat64, math.MaxFloat64, -math.MaxFloat64,
		math.Nextafter(1e-6, 0), math.Nextafter(1e21, 0), math.Nextafter(1e21, math.Inf(1)),
		1e100, 1e-100, 1.7976931348623157e308, 2.2250738585072014e-308, 4503599627370496.5,
		9007199254740993, 18446744073709551615, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 123.456, -0.0005,
		1e23, 5e22, 9.999999999999999e20, 1e15, 1e16, 1e17, 12345678.9,
	}
	r := rand.New(rand.NewSource(20240501))
	for i := 0; i < 400; i++ {
		vals = append(vals, math.Float64frombits(r.Uint64()))
	}
	for i := 0; i < 300; i++ {
		// Decimal-looking values of every magnitude, the usual latencies and scores.
		e := r.Intn(50) - 25
		vals = append(vals, float64(r.Intn(1000000))*math.Pow(10, float64(e)))
	}
	var lines []string
	for _, v := range vals {
		b, err := json.Marshal(v)
		text := string(b)
		if err != nil {
			text = "error"
		}
		lines = append(lines, fmt.Sprintf("%016x %s", math.Float64bits(v), text))
	}
	for _, v := range []float64{math.NaN(), math.Inf(1), math.Inf(-1)} {
		_, err := json.Marshal(v)
		lines = append(lines, fmt.Sprintf("%016x error %s", math.Float64bits(v), err.Error()))
	}
	return lines
}

func stringCases() [][]byte {
	var cases [][]byte
	for b := 0; b < 256; b++ {
		cases = append(cases, []byte{byte(b)})
	}
	fixed := []string{
		"", "plain text", "tab\tnew\nline\rret", `quote" back\ slash/`, "<script>&amp;</script>",
		"caf\u00e9", "\u65e5\u672c", "\U0001F600", "\u2028\u2029", "a\u2027b\u202ac",
		"\ufffd", "\xef\xbf\xbd", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xe0\xa0\x80",
		"\xed\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xee\x80\x80", "\xf0\x8f\xbf\xbf",
		"\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82",
		"\xe2\x82x", "\xf0\x9f\x98", "x\xff\xfey", "\xe2\x80", "\xe2\x80\xa8\xe2\x80", "\x00\x01\x1f\x7f",
		"select * from t where a<1 and b>2 && c='x'",
	}
	for _, s := range fixed {
		cases = append(cases, []byte(s))
	}
	r := rand.New(rand.NewSource(7))
	for i := 0; i < 300; i++ {
		n := r.Intn(12)
		b := make([]byte, n)
		for j := range b {
			switch r.Intn(4) {
			case 0:
				b[j] = byte(r.Intn(256))
			case 1:
				b[j] = byte(0x80 + r.Intn(64))
			case 2:
				b[j] = []byte{0xe2, 0xed, 0xf0, 0xf4, 0xc2, 0xe0}[r.Intn(6)]
			default:
				b[j] = byte(0x20 + r.Intn(95))
			}
		}
		cases = append(cases, b)
	}
	return cases
}

func stringsTable() []string {
	var lines []string
	for _, c := range stringCases() {
		var buf bytes.Buffer
		enc := json.NewEncoder(&buf)
		must(enc.Encode(string(c)))
		lines = append(lines, fmt.Sprintf("%x %s", c, strings.TrimSuffix(buf.String(), "\n")))
	}
	return lines
}

func base64Table() []string {
	var lines []string
	r := rand.New(rand.NewSource(11))
	for n := 0; n < 24; n++ {
		b := make([]byte, n)
		r.Read(b)
		out, err := json.Marshal(b)
		must(err)
		lines = append(lines, fmt.Sprintf("enc %x %s", b, out))
	}
	inputs := []string{
		"", "YQ==", "YWI=", "YWJj", "YWJjZA==", "YQ", "YQ=", "YQ===", "Y===", "====", "YWJj\nZA==",
		"YW\r\nJj", "YWJj ", "YWJ*", "YQ==YQ==", "YQ==\n", "YQ=\n=", "YQ=x", "-_-_", "Zm9vYmFy", "Zm9vYmE",
		"Zm9vYmF=", "Zm9vYh==", "\n", "YWJjZA==\nx",
	}
	for _, in := range inputs {
		out, err := base64.StdEncoding.DecodeString(in)
		if err != nil {
			lines = append(lines, fmt.Sprintf("dec %x err %s", in, err.Error()))
		} else {
			lines = append(lines, fmt.Sprintf("dec %x ok %x", in, out))
		}
	}
	return lines
}

func compactTable() []string {
	inputs := []string{
		`{}`, `[]`, ` { "a" : [ 1 , 2.5e-3 , true , false , null ] , "b" : { } } `, `"x<y>&z"`,
		"\"\u2028\u2029\"", `"\u003c"`, `-0`, `0.0`, `1E+2`, `123`, `"\ud800"`, "\"\xff\"",
		`{"query_block":[{"select_id":1}],"ExplainType":"vitess/json/1"}`,
		``, ` `, `{`, `[1,]`, `{"a"}`, `{"a":}`, `{"a" 1}`, `01`, `1.`, `1e`, `-`, `tru`, `trux`, `nul`,
		`"abc`, "\"a\tb\"", `"\x"`, `"\u12g4"`, `1 2`, `{}x`, `[1 2]`, `{"a":1 "b":2}`, `{,}`, `'a'`,
		`[[[[[[[[[[]]]]]]]]]]`, `{"a":{"b":{"c":[1,{"d":null}]}}}`, "\t\r\n[1]\n",
	}
	var lines []string
	for _, in := range inputs {
		out, err := json.Marshal(json.RawMessage(in))
		if err != nil {
			lines = append(lines, fmt.Sprintf("%x err", in))
		} else {
			lines = append(lines, fmt.Sprintf("%x ok %s", in, out))
		}
	}
	return lines
}

func main() {
	dir := os.Args[1]
	write(dir, "floats.txt", floats())
	write(dir, "strings.txt", stringsTable())
	write(dir, "base64.txt", base64Table())
	write(dir, "compact.txt", compactTable())
}
