// The figures both programs show, in three views that read one sample alike: a CSV row per
// interval (a stats file to graph), lines for a person (on SIGUSR1), and the Prometheus text
// format (the metrics endpoint).
//
// A sample is the process counters (kcp/snmp.h), the datagrams the process's listeners dropped
// by reason (session/listener.h) and the open sessions of every loop, taken at one moment; the
// formatting functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "kcp/snmp.h"
#include "kcp/udp_counters.h"
#include "session/listener.h"
#include "session/session.h"
#include "tunnel/via_path.h"

namespace vantrel {

struct StatsSample {
  uint64_t unixMs = 0;
  SnmpSnapshot counters{};
  SessionListener::Dropped dropped{};
  UdpCountersSnapshot udp{};  // UDP through the tunnel (kcp/udp_counters.h)
  std::vector<SessionStats> sessions;
  // Tunnel mode's exits (the gateway's; tunnel/via_path.h), in the order given, and how often
  // the one in use was replaced because it stopped answering.
  std::vector<ExitStatus> exits;
  uint64_t failovers = 0;
  uint64_t hops = 0;  // port hops of the associations with the exits (tunnel/port_hop.h)

  // The sessions' mean smoothed round trip in ms, 0 without sessions.
  uint32_t MeanRttMs() const;
  size_t Streams() const;          // over the sessions: an association's streams
  uint64_t BytesInFlight() const;  // over the paced sessions
};

// Counters now and the sessions of every loop of `loops`. Waits for each loop in turn: not from a
// loop thread of the group.
StatsSample TakeSample(LoopGroup& loops);

// "Unix,BytesSent,...,FECShortShards,Sessions,RttMs,DroppedNotOpening,...,DroppedSourceRate\n":
// the time in whole seconds, the 24 counters, the sessions open and their mean round trip in ms,
// then the listeners' drops by reason, then the UDP counters as UdpDatagramsOut and so on, then
// StreamsOpen and BytesInFlight summed over the sessions, then Exits, ExitsHealthy, ExitInUse (its
// place in the order given, from 1; 0: none), Failovers and Hops (each behind the older columns, so that
// a reader of those finds them where it always did).
std::string CsvHeader();
std::string CsvRow(const StatsSample& s);

// For a person: one line of counters ("Counters: BytesSent=... ..."), one of the listeners' drops
// ("Dropped datagrams: NotOpening=... ..."), one line saying how many sessions are open, then a
// header and one line per session (its path as its pacer measures it among the columns: delivery
// rate, least round trip, bytes in flight; and its streams), in tunnel mode a line per exit
// ("Exit ADDR: in use, healthy, round trip 31 ms, 4 streams"), one of failovers and one of port
// hops ("Port hops: 12"), and last the
// UDP counters ("UDP: DatagramsOut=... ..."). No line ends.
std::vector<std::string> ReportLines(const StatsSample& s);

// Prometheus text exposition: each counter as vantrel_<name>_total (CurrEstab and MaxConn as
// gauges vantrel_curr_estab and vantrel_max_conn), vantrel_sessions, vantrel_rtt_mean_ms, and
// the listeners' drops as vantrel_listener_dropped_total{reason="not_opening"} and so on; UDP as
// vantrel_udp_<name>_total, its drops as vantrel_udp_dropped_total{reason="frag"} and so on, and
// the flows open as the gauge vantrel_udp_flows_open; the sessions' streams and bytes in flight as
// the gauges vantrel_streams_open and vantrel_bytes_in_flight; in tunnel mode each exit's gauges
// vantrel_exit_healthy, vantrel_exit_in_use, vantrel_exit_rtt_ms and vantrel_exit_streams with
// the label exit="ADDR", vantrel_exit_failovers_total and vantrel_exit_hops_total.
std::string PrometheusText(const StatsSample& s);

// "KCPInErrors" -> "kcp_in_errors".
std::string SnakeCase(std::string_view camel);

}  // namespace vantrel
