// The three stats views on one hand-made sample: the listeners' drops by reason reach each view
// under its own name, and the columns and lines that were there before stay where they were.
#include "ops/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Every reason with a count of its own, so that a value shown under the wrong name shows.
StatsSample Sample() {
  StatsSample s;
  s.unixMs = 1'700'000'000'123;
  s.counters.BytesSent = 11;
  s.counters.FECShortShards = 24;
  s.dropped = {1, 2, 3, 4, 5, 6, 7, 8};
  s.udp.datagramsOut = 31;
  s.udp.droppedFrag = 41;
  s.udp.droppedRefused = 42;
  s.udp.flowsOpen = 5;
  // Two associations: the path's figures reach the report per session and the other views summed.
  for (uint32_t conv : {7u, 9u}) {
    SessionStats st;
    st.conv = conv;
    st.pacingBytesPerSec = 2'500'000;       // 20 Mbit/s
    st.deliveryBytesPerSec = 2'375'000;     // 19 Mbit/s
    st.minRttMs = 160 + conv;
    st.bytesInFlight = 300 * 1024 + conv;
    st.streams = conv;
    s.sessions.push_back(st);
  }
  return s;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

// A CSV line's columns; empty unless it ends its line.
std::vector<std::string> Columns(const std::string& line) {
  if (line.empty() || line.back() != '\n') return {};
  return Split(line.substr(0, line.size() - 1), ',');
}

TEST(StatsViewsTest, CsvAppendsTheDropsBehindTheOlderColumns) {
  const std::vector<std::string> header = Columns(CsvHeader());
  const std::vector<std::string> row = Columns(CsvRow(Sample()));
  ASSERT_EQ(header.size(), row.size());
  ASSERT_EQ(header.size(), 1u + 24 + 2 + 8 + 19 + 2 + 5);
  // A reader of the older files finds its columns at the same places.
  EXPECT_EQ(header[0], "Unix");
  EXPECT_EQ(header[1], "BytesSent");
  EXPECT_EQ(header[24], "FECShortShards");
  EXPECT_EQ(header[25], "Sessions");
  EXPECT_EQ(header[26], "RttMs");
  EXPECT_EQ(row[0], "1700000000");
  EXPECT_EQ(row[1], "11");
  EXPECT_EQ(row[24], "24");
  std::map<std::string, std::string> byName;
  for (size_t i = 0; i < header.size(); ++i) byName[header[i]] = row[i];
  const std::map<std::string, std::string> drops = {
      {"DroppedNotOpening", "1"}, {"DroppedClosedConv", "2"},  {"DroppedRefused", "3"},
      {"DroppedBacklog", "4"},    {"DroppedUnauthentic", "5"}, {"DroppedReplayed", "6"},
      {"DroppedStale", "7"},      {"DroppedSourceRate", "8"},
  };
  for (const auto& [name, value] : drops) EXPECT_EQ(byName[name], value) << name;
  // UDP's counters behind those, under names of their own (its refusals are not the listeners').
  EXPECT_EQ(header[35], "UdpDatagramsOut");
  EXPECT_EQ(byName["UdpDatagramsOut"], "31");
  EXPECT_EQ(byName["UdpDroppedFrag"], "41");
  EXPECT_EQ(byName["UdpDroppedRefused"], "42");
  EXPECT_EQ(byName["UdpFlowsOpen"], "5");
  EXPECT_EQ(header[54], "StreamsOpen");
  EXPECT_EQ(byName["StreamsOpen"], "16");
  EXPECT_EQ(byName["BytesInFlight"], std::to_string(2 * 300 * 1024 + 16));
}

TEST(StatsViewsTest, ReportHasALineOfDropsBesideTheCounters) {
  const std::vector<std::string> lines = ReportLines(Sample());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Split(lines[0], ' ').size(), 1u + 24) << "the counters' line keeps its 24 fields";
  EXPECT_EQ(lines[1],
            "Dropped datagrams: NotOpening=1 ClosedConv=2 Refused=3 Backlog=4 Unauthentic=5 "
            "Replayed=6 Stale=7 SourceRate=8");
  EXPECT_EQ(lines[2], "Sessions: 2 open");
  ASSERT_EQ(lines.size(), 7u);
  // Each session's path under its own column.
  const std::vector<std::string> head = Split(lines[3], ' ');
  std::vector<std::string> names;
  for (const std::string& h : head) {
    if (!h.empty()) names.push_back(h);
  }
  for (size_t row : {4u, 5u}) {
    std::vector<std::string> cells;
    for (const std::string& c : Split(lines[row], ' ')) {
      if (!c.empty()) cells.push_back(c);
    }
    ASSERT_EQ(cells.size(), names.size()) << lines[row];
    std::map<std::string, std::string> cell;
    for (size_t i = 0; i < names.size(); ++i) cell[names[i]] = cells[i];
    const uint32_t conv = row == 4 ? 7 : 9;
    EXPECT_EQ(cell["conv"], std::to_string(conv));
    EXPECT_EQ(cell["pace_mbit"], "20");
    EXPECT_EQ(cell["deliv_mbit"], "19");
    EXPECT_EQ(cell["min_ms"], std::to_string(160 + conv));
    EXPECT_EQ(cell["flight_kb"], "300");
    EXPECT_EQ(cell["streams"], std::to_string(conv));
  }
  EXPECT_EQ(lines[6].rfind("UDP: DatagramsOut=31 ", 0), 0u) << lines[6];
  EXPECT_NE(lines[6].find(" DroppedFrag=41 "), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find(" FlowsOpen=5 "), std::string::npos) << lines[6];
}

TEST(StatsViewsTest, MetricsLabelEachDropWithItsReason) {
  const std::string text = PrometheusText(Sample());
  for (const char* line : {"vantrel_bytes_sent_total 11", "vantrel_sessions 2",
                           "vantrel_streams_open 16", "vantrel_bytes_in_flight 614416",
                           "# TYPE vantrel_listener_dropped_total counter",
                           "vantrel_listener_dropped_total{reason=\"not_opening\"} 1",
                           "vantrel_listener_dropped_total{reason=\"closed_conv\"} 2",
                           "vantrel_listener_dropped_total{reason=\"refused\"} 3",
                           "vantrel_listener_dropped_total{reason=\"backlog\"} 4",
                           "vantrel_listener_dropped_total{reason=\"unauthentic\"} 5",
                           "vantrel_listener_dropped_total{reason=\"replayed\"} 6",
                           "vantrel_listener_dropped_total{reason=\"stale\"} 7",
                           "vantrel_listener_dropped_total{reason=\"source_rate\"} 8"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // One family: a scraper refuses a name whose TYPE is given twice.
  size_t types = 0;
  for (size_t at = 0;
       (at = text.find("# TYPE vantrel_listener_dropped_total", at)) != std::string::npos; ++at) {
    ++types;
  }
  EXPECT_EQ(types, 1u);
  for (const char* line : {"vantrel_udp_datagrams_out_total 31", "vantrel_udp_flows_open 5",
                           "vantrel_udp_dropped_total{reason=\"frag\"} 41",
                           "vantrel_udp_dropped_total{reason=\"refused\"} 42"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

// Tunnel mode's exits reach each view: the CSV's five columns last, a line per exit and one of
// failovers and port hops before the UDP line in the report, a gauge per exit, the failovers and
// the hops in the metrics.
TEST(StatsViewsTest, ExitsInEveryView) {
  StatsSample s = Sample();
  s.sessions.clear();  // the report's lines at fixed places
  ExitStatus a, b;
  ASSERT_TRUE(SockAddr::ParseNumeric("192.0.2.1:4000", &a.bridge));
  ASSERT_TRUE(SockAddr::ParseNumeric("198.51.100.7:4001", &b.bridge));
  a.open = true;  // open but not answering
  b = {b.bridge, true, true, true, 31, 4};
  s.exits = {a, b};
  s.failovers = 3;
  s.hops = 12;

  const std::vector<std::string> header = Columns(CsvHeader());
  const std::vector<std::string> row = Columns(CsvRow(s));
  ASSERT_EQ(header.size(), row.size());
  const std::vector<std::string> lastHeader(header.end() - 5, header.end());
  const std::vector<std::string> lastRow(row.end() - 5, row.end());
  EXPECT_EQ(lastHeader, (std::vector<std::string>{"Exits", "ExitsHealthy", "ExitInUse",
                                                  "Failovers", "Hops"}));
  EXPECT_EQ(lastRow, (std::vector<std::string>{"2", "1", "2", "3", "12"}));
  EXPECT_EQ(Columns(CsvRow(Sample())).back(), "0") << "no exits: zeros";

  const std::vector<std::string> lines = ReportLines(s);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "Exit 192.0.2.1:4000: down, round trip 0 ms, 0 streams");
  EXPECT_EQ(lines[4], "Exit 198.51.100.7:4001: in use, healthy, round trip 31 ms, 4 streams");
  EXPECT_EQ(lines[5], "Failovers: 3");
  EXPECT_EQ(lines[6], "Port hops: 12");
  EXPECT_EQ(lines[7].rfind("UDP: ", 0), 0u) << "the UDP line stays last";

  const std::string text = PrometheusText(s);
  for (const char* line :
       {"vantrel_exit_healthy{exit=\"192.0.2.1:4000\"} 0",
        "vantrel_exit_healthy{exit=\"198.51.100.7:4001\"} 1",
        "vantrel_exit_in_use{exit=\"198.51.100.7:4001\"} 1",
        "vantrel_exit_in_use{exit=\"192.0.2.1:4000\"} 0",
        "vantrel_exit_rtt_ms{exit=\"198.51.100.7:4001\"} 31",
        "vantrel_exit_streams{exit=\"198.51.100.7:4001\"} 4", "vantrel_exit_failovers_total 3",
        "vantrel_exit_hops_total 12"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(PrometheusText(Sample()).find("vantrel_exit"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
