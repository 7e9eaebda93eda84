// The figures both programs show, in three views that read one sample alike: a CSV row per
// interval (a stats file to graph), lines for a person (on SIGUSR1), and the Prometheus text
// format (the metrics endpoint).
//
// A sample is the process counters (kcp/snmp.h) and the open sessions of every loop, taken at
// one moment; the formatting functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "kcp/snmp.h"
#include "session/session.h"

namespace vantrel {

struct StatsSample {
  uint64_t unixMs = 0;
  SnmpSnapshot counters{};
  std::vector<SessionStats> sessions;

  // The sessions' mean smoothed round trip in ms, 0 without sessions.
  uint32_t MeanRttMs() const;
};

// Counters now and the sessions of every loop of `loops`. Waits for each loop in turn: not from a
// loop thread of the group.
StatsSample TakeSample(LoopGroup& loops);

// "Unix,BytesSent,...,FECShortShards,Sessions,RttMs\n": the time in whole seconds, the 24
// counters, the sessions open and their mean round trip in ms.
std::string CsvHeader();
std::string CsvRow(const StatsSample& s);

// For a person: one line of counters ("Counters: BytesSent=... ..."), one line saying how many
// sessions are open, then a header and one line per session. No line ends.
std::vector<std::string> ReportLines(const StatsSample& s);

// Prometheus text exposition: each counter as vantrel_<name>_total (CurrEstab and MaxConn as
// gauges vantrel_curr_estab and vantrel_max_conn), vantrel_sessions and vantrel_rtt_mean_ms.
std::string PrometheusText(const StatsSample& s);

// "KCPInErrors" -> "kcp_in_errors".
std::string SnakeCase(std::string_view camel);

}  // namespace vantrel
