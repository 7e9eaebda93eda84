/*
 * Gathers one StatsSample from the process and its loops, then turns it into CSV, report lines or
 * Prometheus text. TakeSample is the only step that touches live state; the formatters work from
 * the finished sample and can run on any thread. Counter names and values come from the Fields()
 * lists, so a field added there appears in all three outputs by itself, while the figures outside
 * those lists are written out by hand in each. CsvHeader and CsvRow must go through the same
 * columns in the same order.
 */
#include "ops/stats.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/clock.h"

namespace vantrel {

// A plain average, each session counting once whatever its traffic, with the fraction cut off: 10,
// 20 and 25 give 55 / 3 = 18. The early return avoids a division by zero.
uint32_t StatsSample::MeanRttMs() const {
  if (sessions.empty()) return 0;
  uint64_t sum = 0;
  for (const SessionStats& st : sessions) sum += st.rttMs;
  return static_cast<uint32_t>(sum / sessions.size());
}

size_t StatsSample::Streams() const {
  size_t sum = 0;
  for (const SessionStats& st : sessions) sum += st.streams;
  return sum;
}

uint64_t StatsSample::BytesInFlight() const {
  uint64_t sum = 0;
  for (const SessionStats& st : sessions) sum += st.bytesInFlight;
  return sum;
}

// The process-wide counters are read first and the loops visited one after another, so a session
// opened in between can be in the list without being in the counters.
StatsSample TakeSample(LoopGroup& loops) {
  StatsSample s;
  s.unixMs = WallClockMs();
  s.counters = sharedSnmp().Snapshot();
  s.dropped = SessionListener::ProcessDropped();
  s.udp = SharedUdpCounters().Snapshot();
  for (size_t i = 0; i < loops.size(); ++i) {
    // Each loop's figures are collected on its own thread. Capturing s by reference works because
    // the call waits: it outlives the lambda, and no two loops append to it at once.
    loops.at(i).RunInLoopAndWait([&] {
      std::vector<SessionStats> some = StatsOfThisLoop();
      s.sessions.insert(s.sessions.end(), some.begin(), some.end());
      for (const ViaStatus& v : ViaStatusOfThisLoop()) {
        // Exits are appended in loop order, and CsvRow's ExitInUse is a position in this joined
        // list.
        s.exits.insert(s.exits.end(), v.exits.begin(), v.exits.end());
        s.failovers += v.failovers;
        s.hops += v.hops;
      }
    });
  }
  return s;
}

std::string CsvHeader() {
  std::string h = "Unix";
  // An empty snapshot serves just for its field names; the values are ignored.
  for (const auto& [name, value] : SnmpSnapshot{}.Fields()) h += std::string(",") + name;
  h += ",Sessions,RttMs";
  for (const auto& [name, value] : SessionListener::Dropped{}.Fields()) {
    h += std::string(",Dropped") + name;
  }
  for (const auto& [name, value] : UdpCountersSnapshot{}.Fields()) h += std::string(",Udp") + name;
  return h + ",StreamsOpen,BytesInFlight,Exits,ExitsHealthy,ExitInUse,Failovers,Hops\n";
}

// Any change to the columns here needs the same change in CsvHeader, or the values slide under the
// wrong names.
std::string CsvRow(const StatsSample& s) {
  std::string row = std::to_string(s.unixMs / 1000);
  for (const auto& [name, value] : s.counters.Fields()) row += "," + std::to_string(value);
  row += "," + std::to_string(s.sessions.size()) + "," + std::to_string(s.MeanRttMs());
  for (const auto& [name, value] : s.dropped.Fields()) row += "," + std::to_string(value);
  for (const auto& [name, value] : s.udp.Fields()) row += "," + std::to_string(value);
  row += "," + std::to_string(s.Streams()) + "," + std::to_string(s.BytesInFlight());
  size_t healthy = 0, inUse = 0;
  for (size_t i = 0; i < s.exits.size(); ++i) {
    healthy += s.exits[i].healthy ? 1 : 0;
    // Counted from 1 so that 0 can mean none: with three exits and the second in use this gives 2.
    // If several are marked, the last one wins.
    if (s.exits[i].inUse) inUse = i + 1;
  }
  row += "," + std::to_string(s.exits.size()) + "," + std::to_string(healthy) + "," +
         std::to_string(inUse) + "," + std::to_string(s.failovers) + "," + std::to_string(s.hops);
  return row + "\n";
}

std::vector<std::string> ReportLines(const StatsSample& s) {
  std::vector<std::string> lines;
  std::string counters = "Counters:";
  for (const auto& [name, value] : s.counters.Fields()) {
    counters += std::string(" ") + name + "=" + std::to_string(value);
  }
  lines.push_back(std::move(counters));
  std::string dropped = "Dropped datagrams:";
  for (const auto& [name, value] : s.dropped.Fields()) {
    dropped += std::string(" ") + name + "=" + std::to_string(value);
  }
  lines.push_back(std::move(dropped));
  lines.push_back("Sessions: " + std::to_string(s.sessions.size()) + " open");
  std::string udp = "UDP:";
  for (const auto& [name, value] : s.udp.Fields()) {
    udp += std::string(" ") + name + "=" + std::to_string(value);
  }
  // Behind the sessions, before the UDP line, which stays last.
  const auto exitLines = [&lines, &s] {
    // Without exits the failover and hop lines are left out too, not shown as zero.
    if (s.exits.empty()) return;
    for (const ExitStatus& e : s.exits) {
      std::string line = "Exit " + e.bridge.Unmapped().ToString() + ":";
      if (e.inUse) line += " in use,";
      line += e.healthy ? " healthy" : " down";
      // Round trip and streams belong to an open association; an exit without one reads, for
      // example, "down, no association".
      if (e.open) {
        line += ", round trip " + std::to_string(e.srttMs) + " ms, " + std::to_string(e.streams) +
                " streams";
      } else {
        line += ", no association";
      }
      lines.push_back(std::move(line));
    }
    lines.push_back("Failovers: " + std::to_string(s.failovers));
    lines.push_back("Port hops: " + std::to_string(s.hops));
  };
  // With no sessions the table heading is left out as well, but the exits and the UDP line keep
  // their places.
  if (s.sessions.empty()) {
    exitLines();
    lines.push_back(std::move(udp));
    return lines;
  }
  // The columns' least widths and the spaces between them come to 181 characters, so 320 leaves
  // room for values that outgrow their column; snprintf cuts a longer line instead of overrunning
  // buf.
  char buf[320];
  // These widths must match those of the row format below, or headings and figures no longer line
  // up.
  std::snprintf(buf, sizeof buf,
                "%-40s %10s %8s %7s %7s %11s %14s %14s %9s %5s %9s %10s %7s %9s %7s", "peer",
                "conv", "age_s", "rtt_ms", "rto_ms", "window", "bytes_out", "bytes_in", "retrans",
                "fec", "pace_mbit", "deliv_mbit", "min_ms", "flight_kb", "streams");
  lines.emplace_back(buf);
  for (const SessionStats& st : s.sessions) {
    const std::string window = std::to_string(st.inFlight) + "/" + std::to_string(st.sendWindow);
    // Data and parity shards as "10+3", or "-" when there are no data shards.
    const std::string fec = st.dataShards > 0 ? std::to_string(st.dataShards) + "+" +
                                                    std::to_string(st.parityShards)
                                              : "-";
    // Megabits a second, rounded; "-" for a path without a pacer (or not measured yet).
    auto mbit = [](uint64_t bytesPerSec) {
      // Adding half a million before dividing rounds to the nearest: 100000 bytes a second is
      // 800000 bits and shows as 1, 50000 is 400000 bits and shows as 0. So "0" means a slow path
      // and "-" no figure.
      return bytesPerSec > 0 ? std::to_string((bytesPerSec * 8 + 500000) / 1000000) : "-";
    };
    const std::string pace = mbit(st.pacingBytesPerSec);
    const std::string delivery = mbit(st.deliveryBytesPerSec);
    // The conversions must match the field types exactly, since snprintf cannot check its
    // arguments at run time. Age and bytes in flight are cut to whole units: 1023 bytes in flight
    // show as 0.
    std::snprintf(buf, sizeof buf,
                  "%-40s %10" PRIu32 " %8" PRIu64 " %7" PRIu32 " %7" PRIu32 " %11s %14" PRIu64
                  " %14" PRIu64 " %9" PRIu64 " %5s %9s %10s %7" PRIu32 " %9" PRIu64 " %7zu",
                  st.peer.ToString().c_str(), st.conv, st.ageMs / 1000, st.rttMs, st.rtoMs,
                  window.c_str(), st.bytesOut, st.bytesIn, st.retransmits, fec.c_str(),
                  pace.c_str(), delivery.c_str(), st.minRttMs, st.bytesInFlight / 1024,
                  st.streams);
    lines.emplace_back(buf);
  }
  exitLines();
  lines.push_back(std::move(udp));
  return lines;
}

// An underscore goes before a capital that follows a small letter or that begins a word after a
// run of capitals: "RttMs" gives "rtt_ms", "FECShortShards" gives "fec_short_shards". After a
// digit there is none, so "Abc2Def" gives "abc2def".
std::string SnakeCase(std::string_view camel) {
  std::string out;
  for (size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    // The cast matters: the ctype functions are undefined for negative values, which a plain char
    // may hold.
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      const bool afterLower = std::islower(static_cast<unsigned char>(camel[i - 1])) != 0;
      // The last capital of a run that starts a word: "KCPIn" -> "kcp_in".
      const bool endsRun = i + 1 < camel.size() &&
                           std::islower(static_cast<unsigned char>(camel[i + 1])) != 0 &&
                           std::isupper(static_cast<unsigned char>(camel[i - 1])) != 0;
      if (afterLower || endsRun) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string PrometheusText(const StatsSample& s) {
  std::string out;
  // Writes a complete metric of a single sample: help, type and value. Metrics with labels are put
  // together separately, because their heading may appear only once for several samples.
  auto metric = [&out](const std::string& name, const char* type, const char* help,
                       uint64_t value) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
  };
  for (const auto& [name, value] : s.counters.Fields()) {
    // These two are levels, not running totals, so they are gauges and go without "_total";
    // BytesSent becomes vantrel_bytes_sent_total. strcmp compares the text, where == on C strings
    // would compare pointers.
    const bool gauge = std::strcmp(name, "CurrEstab") == 0 || std::strcmp(name, "MaxConn") == 0;
    const std::string base = "vantrel_" + SnakeCase(name);
    metric(gauge ? base : base + "_total", gauge ? "gauge" : "counter", name, value);
  }
  metric("vantrel_sessions", "gauge", "Sessions open now", s.sessions.size());
  metric("vantrel_rtt_mean_ms", "gauge", "Mean smoothed round trip of the open sessions, ms",
         s.MeanRttMs());
  metric("vantrel_streams_open", "gauge", "Streams in the associations' tables", s.Streams());
  metric("vantrel_bytes_in_flight", "gauge",
         "Bytes the paced sessions sent and have not had acknowledged, parity's share included",
         s.BytesInFlight());
  // One name with a label per reason: a sum over the label is every datagram refused at the gate.
  out +=
      "# HELP vantrel_listener_dropped_total Datagrams the listeners dropped, by reason\n"
      "# TYPE vantrel_listener_dropped_total counter\n";
  for (const auto& [name, value] : s.dropped.Fields()) {
    out += "vantrel_listener_dropped_total{reason=\"" + SnakeCase(name) + "\"} " +
           std::to_string(value) + "\n";
  }
  // Drop samples are set aside while the other UDP metrics go straight to out, because the format
  // wants all samples of one metric together under its heading, wherever the fields stand in the
  // list.
  std::string udpDrops;
  for (const auto& [name, value] : s.udp.Fields()) {
    const std::string_view n(name);
    if (n.starts_with("Dropped")) {
      // 7 is the length of "Dropped": "DroppedFrag" becomes the reason "frag". A new field with
      // that prefix turns into another reason without a change here.
      udpDrops += "vantrel_udp_dropped_total{reason=\"" + SnakeCase(n.substr(7)) + "\"} " +
                  std::to_string(value) + "\n";
    } else if (n == "FlowsOpen") {
      metric("vantrel_udp_flows_open", "gauge", "UDP flows open now", value);
    } else {
      metric("vantrel_udp_" + SnakeCase(n) + "_total", "counter", name, value);
    }
  }
  out +=
      "# HELP vantrel_udp_dropped_total UDP datagrams dropped, by reason\n"
      "# TYPE vantrel_udp_dropped_total counter\n" +
      udpDrops;
  // Without exits these metrics are absent altogether, whereas the CSV row keeps its columns and
  // writes zeros.
  if (!s.exits.empty()) {
    // One family per figure, a sample per exit.
    const auto family = [&out, &s](const char* name, const char* help, auto value) {
      out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
      for (const ExitStatus& e : s.exits) {
        out += std::string(name) + "{exit=\"" + e.bridge.Unmapped().ToString() + "\"} " +
               std::to_string(value(e)) + "\n";
      }
    };
    family("vantrel_exit_healthy", "1 while the exit answers its probes",
           [](const ExitStatus& e) { return e.healthy ? 1 : 0; });
    family("vantrel_exit_in_use", "1 for the exit new connections go to",
           [](const ExitStatus& e) { return e.inUse ? 1 : 0; });
    family("vantrel_exit_rtt_ms", "Smoothed round trip of the association with the exit, ms",
           [](const ExitStatus& e) { return e.srttMs; });
    family("vantrel_exit_streams", "Streams open on the association with the exit",
           [](const ExitStatus& e) { return e.streams; });
    // Totals over all the loops, so they carry no exit label.
    metric("vantrel_exit_failovers_total", "counter",
           "Times the exit in use was replaced because it stopped answering", s.failovers);
    metric("vantrel_exit_hops_total", "counter",
           "Times an association with an exit moved to another port and socket", s.hops);
  }
  return out;
}

}  // namespace vantrel
