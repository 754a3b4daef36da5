// Tests of the JSON and text forms of the wire messages, the spill line of a sample and the log
// views, against hand-written expected bytes.
#include "src/transport/wire_json.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "proto/name_node.pb.h"

namespace agent::transport {
namespace {

// Builds protobuf messages with their setters, runs an encoder over them and compares the output
// byte for byte with a literal; the reading tests go the other way and check fields or a failed
// status. sample() sets seven fields to non-default values and feeds the spill line, the generic
// form and the nested request, so a change to its values must be repeated in each literal that
// spells them out. The tests share no state and can run in any order. The last two leave JSON
// aside and pin protobuf's own binary form.
MetricValue sample() {
  MetricValue v;
  v.set_metric("sys.host.cpu.idle");
  v.set_endpoint("10.1.2.3");
  v.set_tags("core=0,kind=all");
  v.set_value(97.5);
  v.set_timestamp(1700000000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

TEST(MetricValueLineTest, KeysInFieldOrderZeroValuesLeftOut) {
  // Text already in the buffer must survive, since the encoder appends; it also ends the record
  // with its own newline.
  std::string out = "prev\n";
  EXPECT_TRUE(AppendMetricValueLine(sample(), &out));
  EXPECT_EQ(out,
            "prev\n"
            R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.1.2.3","Tags":"core=0,kind=all",)"
            R"("Value":97.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"
            "\n");

  MetricValue v;
  v.set_metric("m");
  // A negative number is not zero, so it is written, while the unset Value and Tags drop out.
  v.set_timestamp(-5);
  EXPECT_EQ(EncodeMetricValue(v), R"({"Metric":"m","Timestamp":-5})");
  EXPECT_EQ(EncodeMetricValue(MetricValue()), "{}");

  v.set_value(1e-7);
  v.set_tags("a=<b>&c");
  EXPECT_EQ(EncodeMetricValue(v), R"({"Metric":"m","Tags":"a=\u003cb\u003e\u0026c","Value":1e-7,)"
                                  R"("Timestamp":-5})");
}

TEST(MetricValueLineTest, NonFiniteValueGivesEmptyLine) {
  // JSON has no number for NaN or an infinity, so such a value makes the whole record fail.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    MetricValue v = sample();
    v.set_value(bad);
    std::string out = "x";
    // The call reports failure but still adds the newline, with no half-written object before it.
    // A caller that wants no blank line has to act on the false result.
    EXPECT_FALSE(AppendMetricValueLine(v, &out));
    EXPECT_EQ(out, "x\n");
    EXPECT_EQ(EncodeMetricValue(v), "");
  }
}

TEST(MetricValueLineTest, DecodeRoundTripCaseInsensitiveUnknownKeys) {
  MetricValue back;
  ASSERT_TRUE(DecodeMetricValue(EncodeMetricValue(sample()), &back).ok());
  // Comparing serialised bytes covers the whole message at once, without a getter for each field.
  EXPECT_EQ(back.SerializeAsString(), sample().SerializeAsString());

  // Keys match in other letter cases, a whole number is accepted for Value, the nested unknown
  // value is skipped and null gives Frequency 0. back still holds the decoded sample, so the 0 and
  // the empty tags below also show that its old 60 and its old tags are gone.
  ASSERT_TRUE(DecodeMetricValue(R"({"metric":"a","ENDPOINT":"e","value":2,"timeStamp":3,)"
                                R"("extra":{"x":[1]},"frequency":null})",
                                &back)
                  .ok());
  EXPECT_EQ(back.metric(), "a");
  EXPECT_EQ(back.endpoint(), "e");
  EXPECT_EQ(back.value(), 2);
  EXPECT_EQ(back.timestamp(), 3);
  EXPECT_EQ(back.frequency(), 0);
  EXPECT_EQ(back.tags(), "");

  // The decoder clears what an earlier line left.
  ASSERT_TRUE(DecodeMetricValue("{}", &back).ok());
  // Default-valued fields take no bytes, so a size of 0 means that nothing is set.
  EXPECT_EQ(back.ByteSizeLong(), 0u);
}

TEST(MetricValueLineTest, DecodeErrors) {
  MetricValue v;
  // Refused in turn: empty and blank input, a top level that is no object, values of the wrong
  // type (nothing is converted, so "60" is no number and 1.5 no integer), a missing closing brace
  // and a second object after the first.
  for (std::string_view bad :
       {"", "   ", "[]", "\"x\"", "{\"Metric\":1}", "{\"Value\":\"1\"}", "{\"Timestamp\":1.5}",
        "{\"Frequency\":\"60\"}", "{\"Metric\":\"a\"", "{\"Metric\":\"a\"} {}"}) {
    EXPECT_FALSE(DecodeMetricValue(bad, &v).ok()) << bad;
  }
  // A 10,000-byte line is one record.
  std::string tags(10000, 't');
  ASSERT_TRUE(DecodeMetricValue("{\"Tags\":\"" + tags + "\"}", &v).ok());
  EXPECT_EQ(v.tags(), tags);
}

TEST(MessageJsonTest, GenericFormMatchesSpillLineForSample) {
  // The two forms come from different functions, so a change of key order or number format in one
  // has to be matched in the other. Neither value holds a character that needs escaping, so that
  // is not compared here.
  for (MetricValue v : {sample(), MetricValue()}) {
    auto j = MessageToJson(v);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, EncodeMetricValue(v));
  }
}

TEST(MessageJsonTest, NestedRepeatedAndOmittedFields) {
  orbis3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  req.set_token("secret");
  *req.add_metricvalues() = sample();
  req.add_metricvalues()->set_metric("b");
  std::string values = R"([{"Metric":"sys.host.cpu.idle","Endpoint":"10.1.2.3",)"
                       R"("Tags":"core=0,kind=all","Value":97.5,"Timestamp":1700000000,)"
                       R"("MetricType":"gauge","Frequency":60},{"Metric":"b"}])";
  EXPECT_EQ(*MessageToJson(req), R"({"SessionId":"s-1","Ip":"10.0.0.1","MetricValues":)" + values +
                                     R"(,"Token":"secret"})");
  // The log form is the same document without the Token key.
  EXPECT_EQ(RequestLogJson(req),
            R"({"SessionId":"s-1","Ip":"10.0.0.1","MetricValues":)" + values + "}");

  orbis3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  alive.set_timestamp(1700000000);
  // Key spelling belongs to the message: TimeStamp here, Timestamp in a metric value.
  EXPECT_EQ(RequestLogJson(alive), R"({"Ip":"10.0.0.1","TimeStamp":1700000000})");

  orbis3::MonitorItemsResponse items;
  items.add_monitorports(22);
  // Zero values are dropped for single fields, not for list elements: port 0 stays as 0 and an
  // empty process as {}, so positions and counts survive.
  items.add_monitorports(0);
  auto* p = items.add_monitorprocesses();
  p->set_processname("sshd");
  items.add_monitorprocesses();
  EXPECT_EQ(*MessageToJson(items),
            R"({"MonitorProcesses":[{"ProcessName":"sshd"},{}],"MonitorPorts":[22,0]})");
  EXPECT_EQ(*MessageToJson(orbis3::MonitorItemsResponse()), "{}");

  orbis3::TransferRequest nan;
  // One NaN inside a list element fails the whole message.
  nan.add_metricvalues()->set_value(NAN);
  EXPECT_FALSE(MessageToJson(nan).ok());

  // Messages composed into a larger document (a list in an HTTP answer).
  std::string list;
  common::JsonWriter w(&list);
  w.BeginArray();
  // Each call adds one complete object to the open array; the loop writes no separators itself.
  for (const auto& proc : items.monitorprocesses()) WriteMessageJson(proc, w);
  w.EndArray();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(list, R"([{"ProcessName":"sshd"},{}])");
}

TEST(MessageJsonTest, ReadsCaseInsensitiveIgnoresUnknownRejectsWrongTypes) {
  orbis3::TransferRequest req;
  ASSERT_TRUE(JsonToMessage(R"({"sessionid":"s","IP":"1.2.3.4","token":"t","Unknown":[1,2],
      "metricValues":[{"metric":"m","value":1.5,"timestamp":10},{}]})",
                            &req)
                  .ok());
  EXPECT_EQ(req.sessionid(), "s");
  EXPECT_EQ(req.ip(), "1.2.3.4");
  EXPECT_EQ(req.token(), "t");
  // The empty object counts as an element.
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "m");
  EXPECT_EQ(req.metricvalues(0).value(), 1.5);
  EXPECT_EQ(req.metricvalues(0).timestamp(), 10);

  orbis3::MonitorItemsResponse items;
  ASSERT_TRUE(JsonToMessage(R"({"MonitorPorts":[22,80],"MonitorItems":[{"Id":3,)"
                            R"("ScriptName":"a.sh","ScriptTimeout":9007199254740993}]})",
                            &items)
                  .ok());
  ASSERT_EQ(items.monitorports_size(), 2);
  EXPECT_EQ(items.monitorports(1), 80u);
  // This is 2^53 + 1, which a double would round to 9007199254740992, so the reader must not pass
  // integers through one.
  EXPECT_EQ(items.monitoritems(0).scripttimeout(), 9007199254740993);  // exact 64-bit integer

  struct Bad {
    const char* json;
  } bad[] = {{R"({"MetricValues":{"Metric":"m"}})"},
             {R"({"MetricValues":[1]})"},
             {R"({"Ip":5})"},
             {R"({"MetricValues":[{"Timestamp":"10"}]})"},
             {"[]"},
             {"not json"}};
  for (const auto& b : bad) {
    orbis3::TransferRequest r;
    EXPECT_FALSE(JsonToMessage(b.json, &r).ok()) << b.json;
  }
  orbis3::MonitorItemsResponse m;
  // Out-of-range integers are errors and do not wrap: -1 for a port here, and below it 2147483648,
  // one above the largest signed 32-bit value.
  EXPECT_FALSE(JsonToMessage(R"({"MonitorPorts":[-1]})", &m).ok());
  orbis3::MonitorProcess proc;
  EXPECT_FALSE(JsonToMessage(R"({"ProcessType":2147483648})", &proc).ok());
}

TEST(MessageTextTest, OneLineFormWithoutToken) {
  orbis3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  req.set_token("secret");
  auto* v = req.add_metricvalues();
  v->set_metric("m \"q\"\n");
  v->set_value(1.5);
  v->set_timestamp(10);
  req.add_metricvalues()->set_frequency(60);
  // The quotes and the newline inside the metric come out as backslash escapes, which keeps the
  // entry on one line. A list repeats its field name for each element.
  EXPECT_EQ(RequestLogText(req),
            R"(SessionId:"s-1" Ip:"10.0.0.1" MetricValues:{Metric:"m \"q\"\n" Value:1.5 )"
            R"(Timestamp:10} MetricValues:{Frequency:60})");
  // The last 15 characters are a space, the name with its colon and the quoted word (1 + 6 + 8).
  // This form keeps the field that the log form leaves out.
  EXPECT_EQ(MessageToText(req).substr(MessageToText(req).size() - 15), R"( Token:"secret")");

  orbis3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(80);
  items.set_sessionid("x");
  EXPECT_EQ(MessageToText(items), R"(MonitorPorts:22 MonitorPorts:80 SessionId:"x")");
  EXPECT_EQ(MessageToText(orbis3::TransferResponse()), "");
}

TEST(LogViewTest, FixedKeysAlwaysPresent) {
  orbis3::TransferResponse r;
  r.set_total(3);
  r.set_message("ok");
  // Unlike the generic form, a log view writes zeros and empty strings too, so its set of keys
  // does not depend on the data.
  EXPECT_EQ(TransferResponseLogJson(r),
            R"({"Total":3,"Invalid":0,"Latency":0,"Message":"ok","SessionId":""})");
  orbis3::TransferStringResponse sr;
  sr.set_invalid(1);
  sr.set_latency(12);
  sr.set_sessionid("s");
  EXPECT_EQ(TransferStringResponseLogJson(sr),
            R"({"Total":0,"Invalid":1,"Latency":12,"Message":"","SessionId":"s"})");

  orbis3::HeartbeatAliveResponse a;
  a.set_ip("1.2.3.4");
  EXPECT_EQ(AgentAliveResponseLogJson(a), R"({"Ip":"1.2.3.4","Count":0,"TimeStamp":0})");

  orbis3::TransferStringRequest req;
  req.set_sessionid("s");
  req.set_ip("1.2.3.4");
  req.set_token("secret");
  auto* m = req.add_metricvalues();
  m->set_metric("m");
  m->set_value("up");
  m->set_timestamp(7);
  auto view = formatTransferStringRequest(req);
  // This view has lower-case keys and leaves the token out; the unset endpoint and tags appear as
  // empty strings.
  EXPECT_EQ(ToLogJson(view),
            R"({"sessionid":"s","ip":"1.2.3.4","metricvalues":[{"metric":"m","endpoint":"",)"
            R"("tags":"","value":"up","timestamp":7}]})");
  // An empty list is written as [], not null or a missing key.
  EXPECT_EQ(ToLogJson(formatTransferStringRequest(orbis3::TransferStringRequest())),
            R"({"sessionid":"","ip":"","metricvalues":[]})");

  orbis3::KernelLogConfResponse k;
  k.set_sessionid("s");
  auto* c = k.add_klogconfs();
  c->set_id(4);
  c->set_name("oom");
  c->set_content("Out of memory");
  // Set only to show that the view below does not carry it.
  c->set_modifytime(99);
  c->set_shortname("o");
  EXPECT_EQ(ToLogJson(formatKlogResponse(k)),
            R"({"Items":[{"Id":4,"Name":"oom","Content":"Out of memory","ShortName":"o"}],)"
            R"("SessionId":"s"})");
}

TEST(WireFormTest, ZeroFieldsNotOnWireUnknownFieldsSkipped) {
  orbis3::TransferResponse r;
  r.set_total(5);
  // Field 11 varint 5 only; Invalid (12) is absent.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x58\x05", 2));
  orbis3::TransferResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.invalid(), 0);

  MetricValue v;
  v.set_metric("m");
  // 0x22 is field 4, length-delimited (4 * 8 + 2), followed by length 1 and the letter.
  EXPECT_EQ(v.SerializeAsString(), std::string("\x22\x01m", 3));  // no field 6

  // A newer service's field 99 (varint) and field 50 (text) are skipped.
  std::string wire = r.SerializeAsString() + std::string("\x98\x06\x01\x92\x03\x02hi", 8);
  // The added tags are two-byte varints: 0x98 0x06 is 24 + 6 * 128 = 792 = 99 * 8, and 0x92 0x03
  // is 18 + 3 * 128 = 402 = 50 * 8 + 2, followed by length 2.
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.total(), 5);

  orbis3::MonitorItemsResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.monitoritems_size(), 0);

  // Ports are packed: one length-delimited field 3.
  orbis3::MonitorItemsResponse ports;
  ports.add_monitorports(22);
  ports.add_monitorports(80);
  // 0x1a is 3 * 8 + 2, then a length of 2 and one byte per port, as 22 and 80 are both below 128.
  EXPECT_EQ(ports.SerializeAsString(), std::string("\x1a\x02\x16\x50", 4));
}

TEST(WireFormTest, NameNodeRequiresIpAndPort) {
  orbis3::NameNodeContent n;
  n.set_ip("127.0.0.1");
  n.set_port(8001);
  orbis3::NameNodeContent back;
  ASSERT_TRUE(back.ParseFromString(n.SerializeAsString()));
  EXPECT_EQ(back.port(), 8001u);
  EXPECT_FALSE(back.has_reserved());

  orbis3::NameNodeContent noPort;
  noPort.set_ip("127.0.0.1");
  // The partial call skips the check for required fields, which is how bytes without a port can be
  // made at all. Parsing makes the check again and fails.
  EXPECT_FALSE(back.ParseFromString(noPort.SerializePartialAsString()));
  EXPECT_FALSE(back.ParseFromString("\xff\xff garbage"));
}

}  // namespace
}  // namespace agent::transport
