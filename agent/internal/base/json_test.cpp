/*
 * Checks the JSON writer, the mapping between records and objects, and the parser, mostly with
 * tables that pair an input with its exact expected text. Small helpers turn the append-style
 * writers and encode into functions returning a string, so a result can be compared directly.
 * Records describe themselves through a tuple of fields, and the same tuple drives encoding,
 * decoding and the key paths in error messages. The tests share no mutable state and can run in
 * any order. Results are checked with ASSERT before being dereferenced, because that macro leaves
 * the test at once where EXPECT would carry on.
 */
#include "agent/internal/base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base::json {
namespace {

using namespace std::literals;

// Starts from an empty buffer, so the result is exactly what appendString adds, including the
// surrounding quotes.
std::string escaped(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"fish & chips", R"("fish \u0026 chips")"},
      {"1 < 2", R"("1 \u003c 2")"},
      {"2 > 1", R"("2 \u003e 1")"},
      {"C:\\x", R"("C:\\x")"},
      {"x\"y", R"("x\"y")"},
      {"unit\x1fsep", R"("unit\u001fsep")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x01\x1f\b\f"sv, R"("\u0001\u001f\u0008\u000c")"},
      {"nul\0!"sv, R"("nul\u0000!")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},                    // U+202A is not a separator
      {"bad\xff", R"("bad\ufffd")"},                            // not a lead byte
      {"cut\xc3", R"("cut\ufffd")"},                            // sequence cut at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                      // cut in the middle: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  // Plain text is scanned eight bytes at a time: every case again at each alignment.
  for (const auto& c : cases) {
    // Pads 0 to 7 put the case at each offset within an eight-byte block; 8 and 9 place at least
    // one full plain block before it. The padding also follows the case, so a sequence cut at the
    // end of input for pad 0 is cut by a plain 'p' for the others, and must give the same
    // replacement.
    for (std::size_t pad = 0; pad <= 9; ++pad) {
      const std::string plain(pad, 'p');
      EXPECT_EQ(escaped(plain + std::string(c.in) + plain), "\"" + plain + std::string(c.want.substr(1, c.want.size() - 2)) + plain + "\"")
          << c.in << " padded by " << pad;
    }
  }

  // The writer appends: text already in the buffer must survive, since larger documents are built
  // up in one string.
  std::string out = "prefix:";
  appendString(out, "x");
  EXPECT_EQ(out, R"(prefix:"x")");
}

// EXPECT_TRUE does not stop the helper, so after a refusal it still returns what was written and
// the caller's comparison fails too.
std::string number(double v) {
  std::string out;
  EXPECT_TRUE(appendNumber(out, v)) << v;
  return out;
}

// The rows sit on both sides of the points where the notation changes: 1e20 is written out in full
// but 1e21 takes an exponent, and 1e-6 is written as a decimal but 1e-7 takes an exponent.
// Negative zero loses its sign, and 0.1 + 0.2 needs 17 significant digits to read back as the same
// double.
TEST(JsonWrite, DoublesAsJavaScriptPrintsThem) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {3.0, "3"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012.0, "123456789012"},
      {9007199254740992.0, "9007199254740992"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.25e-10, "-1.25e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.want) << c.want;
}

TEST(JsonWrite, NonFiniteDoublesAreRefused) {
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(appendNumber(out, v));
    // A refused number still leaves null in the buffer, so the return value has to be checked; the
    // text alone does not show that a value was lost.
    EXPECT_EQ(out, "null");
  }
  // encode turns the refusal into an error for the whole document, even though the first element
  // could be written.
  const Result<std::string> encoded = encode(std::vector<double>{1, -std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "json: unsupported value: -Inf");
}

TEST(JsonWrite, Integers) {
  std::string out;
  appendNumber(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  appendNumber(out, std::numeric_limits<std::int64_t>::max());
  out += ' ';
  // This maximum is above the int64 range, so it would come out as -1 if it passed through a
  // signed type.
  appendNumber(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  appendNumber(out, 0);
  out += ' ';
  appendNumber(out, -7);
  out += ' ';
  // An unsigned char must be written as the number 200, not as a character; the uint8 record
  // fields depend on the same rule.
  appendNumber(out, static_cast<unsigned char>(200));
  EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 18446744073709551615 0 -7 200");
}

// ---- records ----

struct Part {
  std::string name;
  std::int64_t size = 0;

  // Pairs each key with a pointer to member, so one list serves both reading and writing. A member
  // left out of the tuple is neither written nor read.
  static constexpr auto jsonFields() { return std::tuple{field("name", &Part::name), field("size", &Part::size)}; }
  // Lets the tests compare parts directly, also inside the optional vector of a Job.
  bool operator==(const Part&) const = default;
};

// Covers the kinds of member a record can hold: scalars, lists, optionals, a map, nested records,
// a time and a free-form JSON value. Several kinds appear both with and without kOmitEmpty, so the
// two behaviours can be compared.
struct Job {
  std::string zeta;  // declared first: keys follow declaration order, not the alphabet
  std::int32_t count = 0;
  bool done = false;
  std::string note;
  double ratio = 0;
  std::uint8_t level = 0;
  std::vector<std::string> tags;
  // Has three states to keep apart: no list is written as null, an empty list as [], and a filled
  // one as its elements.
  std::optional<std::vector<Part>> parts;
  std::optional<std::vector<int>> skipped;
  std::optional<std::int64_t> limit;
  std::map<std::string, int> counts;
  Part main;
  std::optional<Part> parent;
  Time created;
  boost::json::value extra;
  // The default is deliberately not zero, so a test can tell a field left alone (3) from one that
  // was reset (0).
  int retries = 3;

  // The expected texts list keys in this order, so moving an entry changes the output. kOmitEmpty
  // drops a key when its value is empty: zero, false, an empty string, list or map, an unset
  // optional, or JSON null. Fields without it are written even when zero.
  static constexpr auto jsonFields() {
    return std::tuple{
        field("zeta", &Job::zeta),
        field("count", &Job::count, kOmitEmpty),
        field("done", &Job::done, kOmitEmpty),
        field("note", &Job::note, kOmitEmpty),
        field("ratio", &Job::ratio),
        field("level", &Job::level, kOmitEmpty),
        field("tags", &Job::tags),
        field("parts", &Job::parts),
        field("skipped", &Job::skipped, kOmitEmpty),
        field("limit", &Job::limit),
        field("counts", &Job::counts, kOmitEmpty),
        field("main", &Job::main),
        field("parent", &Job::parent, kOmitEmpty),
        field("created", &Job::created),
        field("extra", &Job::extra, kOmitEmpty),
        field("retries", &Job::retries),
    };
  }
};

// On failure this records the error and returns an empty string, which is not valid JSON, so the
// caller's comparison fails as well instead of reading a missing value.
std::string encoded(const auto& value) {
  const Result<std::string> text = encode(value);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

TEST(JsonRecord, EncodeLeavesOutEmptyOptionalFields) {
  // The keys that appear here are those without kOmitEmpty. The two unset optionals among them are
  // written as null, and a default Time is the Unix epoch.
  EXPECT_EQ(encoded(Job{}),
            R"({"zeta":"","ratio":0,"tags":[],"parts":null,"limit":null,"main":{"name":"","size":0},)"
            R"("created":"1970-01-01T00:00:00Z","retries":3})");

  Job empties;
  empties.parts.emplace();    // [] rather than null
  empties.skipped.emplace();  // an empty optional list still counts as empty
  // An optional holding zero is set, so it is written as 0 where the unset one gave null.
  empties.limit = 0;
  // JSON null counts as empty for a kOmitEmpty field, so the key disappears instead of being
  // written as null.
  empties.extra = nullptr;
  EXPECT_EQ(encoded(empties),
            R"({"zeta":"","ratio":0,"tags":[],"parts":[],"limit":0,"main":{"name":"","size":0},)"
            R"("created":"1970-01-01T00:00:00Z","retries":3})");
}

// Gives every kOmitEmpty field a value that is not empty, so the encoded text must contain all the
// keys. A new field of that kind needs a value here too, or the full-record and round-trip tests
// will not cover it.
Job fullJob() {
  Job job;
  job.zeta = "z<";
  job.count = -2;
  job.done = true;
  job.note = "n";
  job.ratio = 2.5;
  job.level = 255;
  job.tags = {"a", "b"};
  // The ll suffix is needed because shifting a 32-bit int by 40 is undefined. The result,
  // 1099511627776, also shows that sizes are not cut to 32 bits.
  job.parts = std::vector<Part>{{"p1", 1}, {"p2", 1ll << 40}};
  job.skipped = std::vector<int>{7};
  job.limit = 9;
  // Listed as b, a but expected as a, b, because std::map orders its keys.
  job.counts = {{"b", 2}, {"a", 1}};
  job.main = {"m", 3};
  job.parent = Part{"up", 4};
  job.created = parseRFC3339("2024-03-01T12:30:05.25Z").value();
  job.extra = boost::json::object{{"k", 1}};
  // Zero differs from the default of 3 and the field has no kOmitEmpty, so it must be written; if
  // it were dropped, decoding would bring back 3.
  job.retries = 0;
  return job;
}

TEST(JsonRecord, EncodeFullRecord) {
  EXPECT_EQ(encoded(fullJob()),
            R"({"zeta":"z\u003c","count":-2,"done":true,"note":"n","ratio":2.5,"level":255,"tags":["a","b"],)"
            R"("parts":[{"name":"p1","size":1},{"name":"p2","size":1099511627776}],"skipped":[7],"limit":9,)"
            R"("counts":{"a":1,"b":2},"main":{"name":"m","size":3},"parent":{"name":"up","size":4},)"
            R"("created":"2024-03-01T12:30:05.25Z","extra":{"k":1},"retries":0})");
}

TEST(JsonRecord, DecodeReadsBackWhatEncodeWrote) {
  const Job job = fullJob();
  const Result<Job> back = decode<Job>(encoded(job));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Job has no equality operator, so the round trip is compared as text, with two members then
  // compared directly.
  EXPECT_EQ(encoded(*back), encoded(job));
  EXPECT_EQ(back->parts, job.parts);
  EXPECT_EQ(back->created, job.created);
}

TEST(JsonWrite, ObjectKeysInByteOrder) {
  // Bytes compare as unsigned: the empty key comes first, then B (0x42), a (0x61) and z (0x7a),
  // and the two-byte letter starting with 0xc3 comes last. A signed comparison would put that one
  // before B.
  const std::map<std::string, int> counts{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"z", 5}, {"", 6}};
  EXPECT_EQ(encoded(counts), "{\"\":6,\"B\":2,\"a\":3,\"b\":1,\"z\":5,\"\xc3\xa9\":4}");

  // A boost::json object keeps insertion order, so the sorted output comes from the writer, and it
  // applies to the nested object as well: y, x becomes x, y. The double 3.0 is written as 3.
  const boost::json::value adHoc = {
      {"zz", 1}, {"a", boost::json::array{3.0, "x>", nullptr}}, {"M", {{"y", true}, {"x", false}}}};
  EXPECT_EQ(encoded(adHoc), R"({"M":{"x":false,"y":true},"a":[3,"x\u003e",null],"zz":1})");
}

// ---- reading ----

TEST(JsonRecord, KeysMatchWithoutRegardToCaseButExactWins) {
  // An exact key wins whether it comes before or after a key that differs in case. Among keys that
  // match only by ignoring case, the last one wins. Longer or shorter names do not match at all.
  const struct {
    std::string_view in;
    std::string_view zeta;
  } cases[] = {
      {R"({"ZETA":"upper"})", "upper"},
      {R"({"zEtA":"mixed"})", "mixed"},
      {R"({"Zeta":"folded","zeta":"exact"})", "exact"},
      {R"({"zeta":"exact","ZETA":"folded"})", "exact"},
      {R"({"ZETA":"first","Zeta":"last"})", "last"},
      {R"({"zeta2":"no","zet":"no"})", ""},
  };
  for (const auto& c : cases) {
    const Result<Job> job = decode<Job>(c.in);
    ASSERT_TRUE(job.has_value()) << c.in << ": " << job.error().message();
    EXPECT_EQ(job->zeta, c.zeta) << c.in;
  }
}

TEST(JsonRecord, AbsentUnknownAndNullKeysKeepDefaults) {
  const Result<Job> job = decode<Job>(
      R"({"unknown":{"deep":[1,{"x":null}]},"retries":null,"note":null,"count":null,"main":null,)"
      R"("parts":null,"limit":null,"extra":null})");
  ASSERT_TRUE(job.has_value()) << job.error().message();
  // null leaves a plain member as it was; had it meant zero, this would read 0.
  EXPECT_EQ(job->retries, 3);
  EXPECT_EQ(job->count, 0);
  EXPECT_EQ(job->main, Part{});
  EXPECT_FALSE(job->parts.has_value());
  EXPECT_FALSE(job->limit.has_value());
  EXPECT_TRUE(job->extra.is_null());

  const Result<Job> lists = decode<Job>(R"({"parts":[],"skipped":[1,null,2],"extra":[true]})");
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  ASSERT_TRUE(lists->parts.has_value());
  EXPECT_TRUE(lists->parts->empty());
  // Inside a list, null cannot simply be skipped, since that would shift later elements; it yields
  // a default element, so 1, null, 2 gives three entries.
  EXPECT_EQ(lists->skipped, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(encoded(lists->extra), "[true]");
}

// Decoding into an existing record works as an overlay, such as settings read on top of defaults.
// Nested records are merged field by field: main receives a new size but keeps its name, where
// replacing it whole would leave the name empty.
TEST(JsonRecord, DecodeIntoKeepsWhatAbsentKeysDoNotSet) {
  Job job;
  job.zeta = "base";
  job.count = 4;
  job.retries = 7;
  job.main = Part{"kept", 1};
  Result<boost::json::value> document = parse(R"({"ZETA":"new","count":null,"main":{"size":2}})");
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(decodeInto(*document, job));
  EXPECT_EQ(job.zeta, "new");
  EXPECT_EQ(job.count, 4);
  EXPECT_EQ(job.retries, 7);
  EXPECT_EQ(job.main, (Part{"kept", 2}));

  Result<boost::json::value> list = parse("[1]");
  ASSERT_TRUE(list.has_value());
  const Status refused = decodeInto(*list, job);
  ASSERT_FALSE(refused);
  // At the top level there is no key to name, so the message gives only the kinds, and the target
  // is called object.
  EXPECT_EQ(refused.error().message(), "json: cannot unmarshal array into value of type object");
}

// One member for each integer width under test plus a double, named after the keys so that the
// range errors read plainly.
struct Widths {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double real = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("i8", &Widths::i8),   field("u8", &Widths::u8),   field("i32", &Widths::i32),
                      field("u32", &Widths::u32), field("i64", &Widths::i64), field("u64", &Widths::u64),
                      field("real", &Widths::real)};
  }
};

TEST(JsonRecord, IntegersAtTheEdgesOfTheirRange) {
  // The limits themselves must be accepted; the next test goes one step past several of them. The
  // last member shows that an integer literal is accepted for a double.
  const Result<Widths> w = decode<Widths>(
      R"({"i8":-128,"u8":255,"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,)"
      R"("u64":18446744073709551615,"real":7})");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->i8, -128);
  EXPECT_EQ(w->u8, 255);
  EXPECT_EQ(w->i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(w->u32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(w->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w->real, 7.0);
}

TEST(JsonRecord, WrongTypesAndRangesAreErrorsNamingTheKey) {
  // A number that has the wrong range or a fraction is quoted in the message, while a value of
  // another kind is named only by its kind. 9223372036854775808 still fits in uint64 and is quoted
  // exactly; 18446744073709551616 fits no 64-bit integer, is held as a double, and so is quoted in
  // its shortest form, 18446744073709552000.
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {R"({"i32":"5"})", R"(json: cannot unmarshal string into field "i32" of type int32)"},
      {R"({"i32":1.5})", R"(json: cannot unmarshal number 1.5 into field "i32" of type int32)"},
      {R"({"i32":2147483648})", R"(json: cannot unmarshal number 2147483648 into field "i32" of type int32)"},
      {R"({"i8":-129})", R"(json: cannot unmarshal number -129 into field "i8" of type int8)"},
      {R"({"u8":256})", R"(json: cannot unmarshal number 256 into field "u8" of type uint8)"},
      {R"({"u8":-1})", R"(json: cannot unmarshal number -1 into field "u8" of type uint8)"},
      {R"({"u64":-1})", R"(json: cannot unmarshal number -1 into field "u64" of type uint64)"},
      {R"({"i64":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i64" of type int64)"},
      {R"({"u64":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709552000 into field "u64" of type uint64)"},
      {R"({"real":"1"})", R"(json: cannot unmarshal string into field "real" of type number)"},
      {R"({"real":true})", R"(json: cannot unmarshal bool into field "real" of type number)"},
  };
  for (const auto& c : cases) {
    const Result<Widths> w = decode<Widths>(c.in);
    ASSERT_FALSE(w.has_value()) << c.in;
    EXPECT_EQ(w.error().message(), c.error);
  }

  // The path grows with nesting: a dot before a member or map key, a zero-based index in brackets
  // for a list, as in parts[1].size. A quote inside a map key is escaped so that the quoted path
  // stays readable. A time with bad text reports the time parser's own message after the field
  // name.
  const struct {
    std::string_view in;
    std::string_view error;
  } nested[] = {
      {R"({"done":1})", R"(json: cannot unmarshal number into field "done" of type bool)"},
      {R"({"zeta":{}})", R"(json: cannot unmarshal object into field "zeta" of type string)"},
      {R"({"tags":"x"})", R"(json: cannot unmarshal string into field "tags" of type array)"},
      {R"({"tags":["a",1]})", R"(json: cannot unmarshal number into field "tags[1]" of type string)"},
      {R"({"main":[]})", R"(json: cannot unmarshal array into field "main" of type object)"},
      {R"({"main":{"size":"x"}})", R"(json: cannot unmarshal string into field "main.size" of type int64)"},
      {R"({"parts":[{},{"size":true}]})", R"(json: cannot unmarshal bool into field "parts[1].size" of type int64)"},
      {R"({"counts":{"a\"b":"x"}})", R"(json: cannot unmarshal string into field "counts.a\"b" of type int32)"},
      {R"({"created":5})", R"(json: cannot unmarshal number into field "created" of type time)"},
      {R"({"created":"yesterday"})",
       R"(json: field "created": parsing time "yesterday": expected four-digit year at offset 0)"},
  };
  for (const auto& c : nested) {
    const Result<Job> job = decode<Job>(c.in);
    ASSERT_FALSE(job.has_value()) << c.in;
    EXPECT_EQ(job.error().message(), c.error);
  }
}

TEST(JsonRecord, TopLevelMustBeAnObject) {
  // null is refused here, although null for a record-typed field is accepted and leaves that field
  // unchanged.
  for (const auto& [in, kind] : {std::pair{"[]", "array"}, {"null", "null"}, {"5", "number"}, {R"("x")", "string"}}) {
    const Result<Job> job = decode<Job>(in);
    ASSERT_FALSE(job.has_value()) << in;
    EXPECT_EQ(job.error().message(), "json: cannot unmarshal "s + kind + " into value of type object");
  }
  // The object rule comes from the target type: a vector target accepts a top-level array, and
  // white space around the document is ignored.
  const Result<std::vector<int>> list = decode<std::vector<int>>(" [1,2,3] ");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<int>{1, 2, 3}));
}

TEST(JsonParse, SyntaxErrors) {
  // Offsets count bytes from zero, so the bracket in [1,] is at 3. Input that stops early, even
  // inside a literal such as nul, is reported as an unexpected end without an offset. For the
  // number out of range, the offset is the byte after its last digit: the digits of [1e400] end at
  // 5, so it reports 6.
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"{'a':1}", "invalid character '\\'' at offset 1"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {"[01]", "invalid character '1' at offset 2"},
      {"\"tab\there\"", "invalid character '\\x09' at offset 4"},
      {"\"\xff\"", "invalid character '\\xff' at offset 1"},
      {"[1e400]", "number 1e400 out of range at offset 6"},
  };
  for (const auto& c : cases) {
    const Result<boost::json::value> parsed = parse(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().message(), c.error) << c.in;
    // decode must pass the parser's message through unchanged; it has no "json: " prefix, unlike
    // the errors for a wrong type.
    const Result<Job> job = decode<Job>(c.in);
    ASSERT_FALSE(job.has_value()) << c.in;
    EXPECT_EQ(job.error().message(), c.error) << c.in;
  }
}

TEST(JsonParse, TrailingWhiteSpace) {
  const Result<boost::json::value> parsed = parse(" {\"a\":1,\"b\":[]} \r\n\t");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(encoded(*parsed), R"({"a":1,"b":[]})");
}

TEST(JsonParse, ObjectsThatRepeatAKeyAreRefused) {
  // The error names the object's closing brace.
  std::string many = "{";
  // Builds an object with 40 distinct keys, left open with a trailing comma so that a row can add
  // the last member. Adding "k7":0 puts six bytes before the closing brace, hence size + 6 in the
  // expected offset; adding k40 makes no repeat and must parse.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {R"({"a":1,"b":[],"a":2})", R"(duplicate key "a" at offset 19)"},
      {R"({"x":{"a":{},"a":null}})", R"(duplicate key "a" at offset 21)"},
      {R"([{"a":1},{"a":1,"b":2,"a":3}])", R"(duplicate key "a" at offset 27)"},
      {many + R"("k7":0})", R"(duplicate key "k7" at offset )" + std::to_string(many.size() + 6)},
      {R"({"\u0061":1,"a":2})", R"(duplicate key "a" at offset 17)"},
  };
  for (const auto& c : cases) {
    const Result<boost::json::value> parsed = parse(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().message(), c.error) << c.in;
    EXPECT_FALSE(decode<Job>(c.in).has_value()) << c.in;
  }
  // The same key in different objects, and keys that differ only in case, are not repeats.
  for (const std::string& in : std::vector<std::string>{R"({"a":{"a":1},"b":{"a":2}})", R"({"zeta":"x","Zeta":"y"})",
                                                        many + R"("k40":0})"}) {
    EXPECT_TRUE(parse(in).has_value()) << in;
  }
}

TEST(JsonParse, NumbersReadExactly) {
  // Each text must give the nearest double, compared without tolerance. 9007199254740993.0 lies
  // halfway between two doubles and goes to the even one, 9007199254740992. A 30-digit integer
  // fits no 64-bit type and becomes a double. 1e-400 quietly becomes 0, whereas 1e400 is an error.
  const struct {
    std::string_view in;
    double want;
  } cases[] = {
      {"0.30000000000000004", 0.1 + 0.2},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e23", 1e23},
      {"9007199254740993.0", 9007199254740992.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    const Result<boost::json::value> parsed = parse(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message();
    // get_double does not check the kind itself, so this must hold before it is called.
    ASSERT_TRUE(parsed->is_double()) << c.in;
    EXPECT_EQ(parsed->get_double(), c.want) << c.in;
  }
  // Integers stay integers, exactly.
  EXPECT_EQ(parse("9007199254740993").value().as_int64(), 9007199254740993);
  // Without a fraction or exponent, -0 is read as an integer, which has no negative zero.
  EXPECT_EQ(parse("-0").value().as_int64(), 0);
}

TEST(JsonParse, NestingIsCapped) {
  // Builds balanced brackets, so depth is the one thing that can make the input fail. With a limit
  // of 1000, the brackets at offsets 0 to 999 are accepted and the one at offset 1000 is refused.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  const Result<boost::json::value> tooDeep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth of 1000 at offset 1000");

  // These brackets are never closed, yet the error is the depth limit at the same offset, not an
  // unexpected end: parsing stops at the bracket that passes the limit, so nesting depth stays
  // bounded however long the input is.
  const Result<boost::json::value> hostile = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().message(), "exceeded max depth of 1000 at offset 1000");
}

}  // namespace
}  // namespace base::json
