/*
 * Turns a command line and an optional TOML file into one set of checked options. The command line
 * is first parsed alone, which settles help, version, its own errors and the file to read. Each
 * setting in the file is then rewritten as command-line arguments and tried in a parse of its own.
 * Last, the file's arguments, less those the command line overrides, are put in front of the real
 * ones and parsed together, and the checks that span several flags run on that result. Every parse
 * has a fresh CLI11 app and fresh raw values for the shared flags, so a trial cannot colour a
 * later one.
 */
#include "app/options.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>

#include "kcp/kcp.h"
#include "kcp/reedsolomon.h"

namespace vantrel {
namespace {

// Error text may quote what a user typed, which can hold line ends; the error stays one line.
std::string OneLine(const std::string& text) {
  std::string out;
  // The cast in the control-character test matters where char is signed: a UTF-8 byte such as 0xC3
  // would be negative there, compare below 0x20 and come out as '?'.
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// A hi equal to the type's maximum counts as no upper limit: for int, (0, INT_MAX) gives "of at
// least 0", while (1, 32768) gives "from 1 to 32768".
template <class T>
std::string RangeText(T lo, T hi) {
  if (hi == std::numeric_limits<T>::max()) return "of at least " + std::to_string(lo);
  return "from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Both bounds must be zero or above, because the casts to uint64_t would turn a negative one into
// a huge number. As CLI11 expects, the lambda returns an empty string to accept and the error text
// to refuse.
template <class T>
CLI::Validator WholeNumber(T lo, T hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        const std::string why = "\"" + text + "\" is not a number " + RangeText(lo, hi);
        if (text.empty()) return why;
        uint64_t v = 0;
        for (char c : text) {
          if (c < '0' || c > '9') return why;
          v = v * 10 + static_cast<uint64_t>(c - '0');
          // Testing after each digit keeps v within hi before the next multiplication, so a long
          // run of digits cannot overflow 64 bits. With hi 1500, "15000" goes 1, 15, 150, 1500 and
          // is refused at 15000.
          if (v > static_cast<uint64_t>(hi)) return why;
        }
        if (v < static_cast<uint64_t>(lo)) return why;
        // CLI11's own conversion reads a leading 0 as octal: hand it the plain digits.
        text = std::to_string(v);
        return {};
      },
      "");
}

CLI::Validator NonEmpty() {
  return CLI::Validator(
      [](std::string& text) -> std::string { return text.empty() ? "an empty path" : ""; }, "");
}

CLI::Validator OneOf(std::vector<std::string> choices) {
  return CLI::Validator(
      [choices](std::string& text) -> std::string {
        // The list grows while the choices are compared, so it is complete exactly when none
        // matched and the message needs it. The comparison is exact, case included.
        std::string list;
        for (const std::string& c : choices) {
          if (c == text) return {};
          list += (list.empty() ? "" : ", ") + c;
        }
        return "\"" + text + "\" is not one of " + list;
      },
      "");
}

// What the shared flags are bound to in one pass, before the profile and the knobs are combined.
struct CommonRaw {
  std::string config;
  uint32_t keepalive = kDefaultKeepaliveSeconds;
  // DescribeCommon replaces this with the program's own default before the help text captures it.
  uint32_t idleTimeout = 0;
  std::string keyFile;
  std::string profile = "standard";
  // These zeros are not the knobs' defaults: Combine copies a knob into the tuning only when its
  // flag was given, and otherwise the profile's value stands.
  int nodelay = 0, interval = 0, resend = 0, nc = 0, sndwnd = 0, rcvwnd = 0, mtu = 0;
  int ackNoDelay = 0, pacing = 0, sockbuf = 0, datashard = 0, parityshard = 0;
  std::string fec;
  std::string logFormat = "text";
  std::string logLevel = "info";
  uint32_t statsInterval = 0;
  std::string statsFile, metrics;
};

constexpr const char* kTuningGroup = "Tuning (each knob overrides the profile)";
// The redundancy settings, which a command line overrides in a file as one.
const std::set<std::string> kFecFlags = {"--fec", "--datashard", "--parityshard"};

// " (standard X, fast Y)" for one field of the tuning, so that the help text cannot drift from
// the profiles.
template <class T>
std::string ProfileValues(T RelayTuning::*field) {
  const auto text = [](T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return std::string(v ? "1" : "0");
    } else {
      // Whole mebibytes are shortened, so 4194304 reads "4 MiB" and 1400 stays "1400". The v > 0
      // test keeps 0, which also divides evenly, from becoming "0 MiB".
      if (v > 0 && v % (1 << 20) == 0) return std::to_string(v >> 20) + " MiB";
      return std::to_string(v);
    }
  };
  return " (standard " + text(ProfileTuning(TuningProfile::kStandard).*field) + ", fast " +
         text(ProfileTuning(TuningProfile::kFast).*field) + ")";
}

// The options keep references to the fields of *r, so it must stay in place until the parse is
// over; Pass holds both side by side.
void DescribeCommon(Flags& f, CommonRaw* r, const ProgramInfo& info) {
  f.Text("--config", &r->config, "PATH", "read settings from this TOML file (flags beat it)",
         NonEmpty());
  // Has to follow the Text call, which enters "config" as a key a file may hold. This takes it out
  // again, so one file cannot name another.
  f.CommandLineOnly("--config");
  f.Number("--keepalive", &r->keepalive, 0u, kMaxLivenessSeconds, "SECONDS",
           "send a keepalive after SECONDS without sending (0: never)")
      ->capture_default_str();
  // Set before capture_default_str, which copies the variable's present value into the help text.
  // Whether a key is in use is not known yet, so Combine works the default out again after the
  // parse.
  r->idleTimeout = DefaultIdleTimeoutSeconds(info.silenceAlwaysMeansGone);
  f.Number("--idle-timeout", &r->idleTimeout, 0u, kMaxLivenessSeconds, "SECONDS",
           "end a session after SECONDS of silence from its peer (0: never" +
               (info.silenceAlwaysMeansGone
                    ? std::string(")")
                    : "; " + std::to_string(DefaultIdleTimeoutSeconds(true)) + " with --key-file)"))
      ->capture_default_str();
  // An empty path would quietly mean no key at all.
  f.Text("--key-file", &r->keyFile, "PATH", "the pre-shared key (none: plain KCP, as always)",
         NonEmpty());
  f.Choice("--profile", &r->profile, {"standard", "fast"},
           "session tuning: as always, or for lossy, long or fast links")
      ->capture_default_str();
  f.Choice("--log-format", &r->logFormat, {"text", "json"},
           "log lines as text, or as one JSON object each")
      ->capture_default_str();
  f.Choice("--log-level", &r->logLevel, {"info", "debug"},
           "debug: also a line for routine events (each port hop)")
      ->capture_default_str();
  f.Number("--stats-interval", &r->statsInterval, 0u, kMaxLivenessSeconds, "SECONDS",
           "append the counters to --stats-file every SECONDS (0: never)")
      ->capture_default_str();
  f.Text("--stats-file", &r->statsFile, "PATH", "CSV file for --stats-interval", NonEmpty());
  f.Text("--metrics", &r->metrics, "HOST:PORT",
         "serve the counters in Prometheus format at http://HOST:PORT/metrics (HOST empty: "
         "127.0.0.1)",
         NonEmpty());

  // As an upper bound this makes RangeText leave the limit out of the error message.
  const int kMaxInt = std::numeric_limits<int>::max();
  // The knobs do without capture_default_str, since it would show their raw zeros as defaults; the
  // values of both profiles stand in the help text instead.
  const auto knob = [](CLI::Option* o) { o->group(kTuningGroup); };
  knob(f.Switch("--nodelay", &r->nodelay,
                "1: 30 ms RTO floor, gentler back-off" + ProfileValues(&RelayTuning::nodelay)));
  knob(f.Number("--interval", &r->interval, static_cast<int>(KCP_INTERVAL_MIN),
                static_cast<int>(KCP_INTERVAL_MAX), "MS",
                "between the engine's flushes" + ProfileValues(&RelayTuning::interval)));
  knob(f.Number("--resend", &r->resend, 0, kMaxInt, "N",
                "fast resend after N skipping acks, 0: off" + ProfileValues(&RelayTuning::resend)));
  knob(f.Switch("--nc", &r->nc, "1: no congestion window" + ProfileValues(&RelayTuning::nc)));
  knob(f.Number("--sndwnd", &r->sndwnd, 1, 32768, "N",
                "send window, segments" + ProfileValues(&RelayTuning::sndwnd)));
  knob(f.Number("--rcvwnd", &r->rcvwnd, 1, 32768, "N",
                "receive window, segments" + ProfileValues(&RelayTuning::rcvwnd)));
  knob(f.Number("--mtu", &r->mtu, static_cast<int>(KCP_MTU_MIN), 1500, "N",
                "bytes of the engine's datagram" + ProfileValues(&RelayTuning::mtu)));
  knob(f.Switch("--ack-nodelay", &r->ackNoDelay,
                "1: acknowledge on arrival, not at the next flush" +
                    ProfileValues(&RelayTuning::ackNoDelay)));
  knob(f.Switch("--pacing", &r->pacing,
                "1: send at the rate the path delivers, not a window at a time" +
                    ProfileValues(&RelayTuning::pacing)));
  knob(f.Number("--sockbuf", &r->sockbuf, 0, 1 << 30, "BYTES",
                "UDP socket buffers, 0: the system's" + ProfileValues(&RelayTuning::socketBuffer)));
  knob(f.Choice("--fec", &r->fec, {"adaptive", "off"},
                "parity chosen from the loss measured, or none (standard off, fast adaptive)"));
  // The bound leaves room for at least one datagram of the other kind. The limit on the sum of
  // both needs both values, so Combine checks it.
  knob(f.Number("--datashard", &r->datashard, 0, ReedSolomon::kMaxShards - 1, "N",
                "fixed FEC: data datagrams per group (0 and 0: none)"));
  knob(f.Number("--parityshard", &r->parityshard, 0, ReedSolomon::kMaxShards - 1, "N",
                "fixed FEC: parity datagrams per group"));
}

// One pass over a list of arguments: a fresh app with every flag.
struct Pass {
  // The members depend on each other: flags refers to app, and the options in app write into raw.
  // app must therefore be declared before flags, and a Pass has to stay where it was built.
  CLI::App app;
  Flags flags{app};
  CommonRaw raw;

  Pass(const ProgramInfo& info, const DescribeFlags& describe, bool final)
      : app(info.description, info.name) {
    app.set_help_flag("-h,--help", "show this text and exit");
    app.set_version_flag("--version", std::string(info.name) + " " + info.version,
                         "show the version and exit");
    describe(flags, final);
    DescribeCommon(flags, &raw, info);
  }

  // Throws what CLI11 throws.
  void Parse(const std::vector<std::string>& args) {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes them last first
  }
};

// A setting read from the file, as command-line arguments.
struct FileEntry {
  std::string flag;
  // Holds the flag's name as well as its value. A list repeats the name for each item, and an
  // empty array leaves this empty.
  std::vector<std::string> args;
  int64_t line;
};

// "--name value", which CLI11 takes for an empty value too (where "--name=" is a missing one),
// or "--name=value" when the value looks like a flag (a negative number).
std::vector<std::string> AsArgs(const std::string& flag, const std::string& value) {
  // For example "-5" for keepalive becomes the single argument "--keepalive=-5", so that the range
  // check gets to see the value and name it in the error.
  if (!value.empty() && value[0] == '-') return {flag + "=" + value};
  return {flag, value};
}

// The words complete "must be ..., not " in ReadConfig's message, hence the articles.
const char* TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "nothing";
  }
}

// The file's whole content, or false with the reason in *why.
bool ReadWhole(const std::string& path, std::string* out, std::string* why) {
  // Closes the file on each way out. A unique_ptr does not call its deleter for a null pointer, so
  // a failed fopen needs no care.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike, and only ferror tells them
  // apart. On Linux a directory opens for reading without complaint and fails here.
  if (std::ferror(f.get())) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// Reads `path` into command-line arguments in the order of the file, each checked by a pass of
// its own; false with *error set on the first problem.
bool ReadConfig(const std::string& path, const ProgramInfo& info, const DescribeFlags& describe,
                std::vector<FileEntry>* out, std::string* error) {
  std::string content, why;
  if (!ReadWhole(path, &content, &why)) {
    *error = path + ": cannot be read: " + why;
    return false;
  }
  toml::table table;
  try {
    table = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    *error =
        path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
  // In the file's order, so that the first problem reported is the first in the file.
  struct Setting {
    std::string name;
    // Points into `table`, which is declared before the list and not changed after parsing, so the
    // pointer holds for the whole loop.
    const toml::node* node;
    int64_t line;
  };
  std::vector<Setting> settings;
  for (const auto& [key, node] : table) {
    settings.push_back({std::string(key.str()), &node, key.source().begin.line});
  }
  std::stable_sort(settings.begin(), settings.end(),
                   [](const Setting& a, const Setting& b) { return a.line < b.line; });

  // Never parsed; it is built only to ask which names exist and what kind each one is.
  const Pass kinds(info, describe, false);
  for (const auto& [name, nodePtr, line] : settings) {
    const toml::node& node = *nodePtr;
    const std::string at = path + ":" + std::to_string(line) + ": ";
    const Flags::Kind* kind = kinds.flags.KindOf(name);
    // A [section] heading arrives here too, as a key whose node is a table. It is refused at this
    // point or, if it bears a flag's name, by the type check further down.
    if (kind == nullptr) {
      *error = at + (kinds.flags.IsCommandLineOnly(name)
                         ? "\"" + name + "\" belongs on the command line only"
                         : "unknown key \"" + name + "\"");
      return false;
    }
    std::string value;
    // Kept apart from `value`, because an empty string is a properly typed value.
    bool typed = false;
    std::vector<std::string> args;
    switch (*kind) {
      case Flags::Kind::kNumber:
        // value_exact does not convert, so 10.0 or "10" is not taken for 10. The range is not
        // looked at here: the trial parse below refuses a number outside it.
        if (auto v = node.value_exact<int64_t>()) {
          value = std::to_string(*v);
          typed = true;
        }
        break;
      case Flags::Kind::kSwitch:
        // An integer other than 0 and 1 gets through here and fails the switch's range check in
        // the trial parse.
        if (auto v = node.value_exact<int64_t>()) {
          value = std::to_string(*v);
          typed = true;
        } else if (auto b = node.value_exact<bool>()) {
          value = *b ? "1" : "0";
          typed = true;
        }
        break;
      case Flags::Kind::kText:
        if (auto v = node.value_exact<std::string>()) {
          value = *v;
          typed = true;
        }
        break;
      case Flags::Kind::kFlag:
        if (auto b = node.value_exact<bool>()) {
          // The value is joined with '=' because a flag takes no separate argument: in "--name
          // false" the second word would not belong to it.
          args = {"--" + name + (*b ? "=true" : "=false")};
          typed = true;
        }
        break;
      case Flags::Kind::kList:
        // The empty array has its own test because is_homogeneous is false for it. The same check
        // lets the loop below dereference value_exact for each item.
        if (const toml::array* a = node.as_array(); a && (a->empty() || a->is_homogeneous<std::string>())) {
          for (const toml::node& item : *a) {
            // The name is repeated for each item, since List takes one value per occurrence: an
            // array of "a" and "b" becomes the flag with a, then the flag with b.
            for (std::string& arg : AsArgs("--" + name, *item.value_exact<std::string>())) {
              args.push_back(std::move(arg));
            }
          }
          typed = true;
        }
        break;
    }
    if (!typed) {
      const char* want = *kind == Flags::Kind::kNumber   ? "a whole number"
                         : *kind == Flags::Kind::kSwitch ? "0, 1, true or false"
                         : *kind == Flags::Kind::kList   ? "an array of strings"
                         : *kind == Flags::Kind::kFlag   ? "true or false"
                                                         : "a string";
      *error = at + name + ": must be " + want + ", not " + TomlTypeName(node);
      return false;
    }
    FileEntry e{"--" + name,
                *kind == Flags::Kind::kList || *kind == Flags::Kind::kFlag
                    ? std::move(args)
                    : AsArgs("--" + name, value),
                line};
    try {
      // Parsing this setting by itself ties an error to its line. Rules between settings, such as
      // --datashard needing --parityshard, are left to Combine, which sees them together.
      Pass(info, describe, false).Parse(e.args);
    } catch (const CLI::ParseError& err) {
      std::string text = err.what();
      if (text.rfind("--", 0) == 0) text.erase(0, 2);  // "--keepalive: ..." names the key
      *error = at + text;
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Only "no such file" and "a parent is not a directory" count as absent. A default file that
  // cannot be examined, say for lack of permission, counts as present, so reading it reports an
  // error where it would otherwise be silently ignored.
  return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The shared checks, and the options they make.
std::optional<Problem> Combine(const Pass& p, const ProgramInfo& info, CommonOptions* o) {
  // A Problem found midway leaves *o partly filled, so the caller must not use it then;
  // ParseProgramArgs passes a local.
  const Flags& f = p.flags;
  const CommonRaw& r = p.raw;
  const bool data = f.Given("--datashard"), parity = f.Given("--parityshard");
  if (f.Given("--fec") && (data || parity)) {
    // The flag named in a Problem decides which line of the file the message points to, if that
    // flag came from the file.
    return Problem{"--fec", "--fec and --datashard/--parityshard (fixed FEC) exclude each other"};
  }
  if (data != parity) {
    return Problem{data ? "--datashard" : "--parityshard",
                   "--datashard and --parityshard go together (0 and 0: no FEC)"};
  }
  // With neither flag given both are 0 and pass; 10 and 0 is refused.
  if ((r.datashard == 0) != (r.parityshard == 0)) {
    return Problem{"--datashard",
                   "--datashard and --parityshard are both 0 (no FEC) or both above 0"};
  }
  // The sum cannot overflow, as the parser has already held each value below kMaxShards.
  if (r.datashard + r.parityshard > ReedSolomon::kMaxShards) {
    return Problem{"--datashard", "--datashard + --parityshard: at most " +
                                      std::to_string(ReedSolomon::kMaxShards) +
                                      " datagrams in a group"};
  }

  o->configFile = r.config;
  o->keepaliveSeconds = r.keepalive;
  o->keyFile = r.keyFile;
  // Given separates an explicit 0, which means never, from a flag left out. Only the latter gets
  // the default, and that depends on the key file, known only now.
  o->idleTimeoutSeconds =
      f.Given("--idle-timeout")
          ? r.idleTimeout
          : DefaultIdleTimeoutSeconds(info.silenceAlwaysMeansGone || !r.keyFile.empty());
  o->logFormat = r.logFormat == "json" ? LogFormat::kJson : LogFormat::kText;
  o->logDebug = r.logLevel == "debug";
  // Either both are set or neither is. An interval of 0 counts as not set, so "--stats-interval 0"
  // together with a stats file is refused.
  if ((r.statsInterval > 0) != !r.statsFile.empty()) {
    return r.statsInterval > 0 ? Problem{"--stats-interval", "--stats-interval needs --stats-file PATH"}
                               : Problem{"--stats-file", "--stats-file needs --stats-interval SECONDS"};
  }
  o->statsIntervalSeconds = r.statsInterval;
  o->statsFile = r.statsFile;
  o->metrics = r.metrics;

  // The knobs given override whichever profile is the base.
  const auto combine = [&](TuningProfile base) {
    RelayTuning t = ProfileTuning(base);
    const auto knob = [&f](const char* flag, int value, int* field) {
      // Tests for the flag and not for a non-zero value, so that "--resend 0" can switch off what
      // the profile switches on.
      if (f.Given(flag)) *field = value;
    };
    knob("--nodelay", r.nodelay, &t.nodelay);
    knob("--interval", r.interval, &t.interval);
    knob("--resend", r.resend, &t.resend);
    knob("--nc", r.nc, &t.nc);
    knob("--sndwnd", r.sndwnd, &t.sndwnd);
    knob("--rcvwnd", r.rcvwnd, &t.rcvwnd);
    knob("--mtu", r.mtu, &t.mtu);
    knob("--sockbuf", r.sockbuf, &t.socketBuffer);
    if (f.Given("--ack-nodelay")) t.ackNoDelay = r.ackNoDelay != 0;
    if (f.Given("--pacing")) t.pacing = r.pacing != 0;
    if (f.Given("--fec")) {
      t.adaptiveFec = r.fec == "adaptive";
      // Both "adaptive" and "off" clear the fixed shard counts, so none that the profile may hold
      // survives an explicit --fec.
      t.dataShards = t.parityShards = 0;
    } else if (data) {
      // Parity was given too, or the check above would have returned. With 0 and 0 this leaves no
      // FEC of either sort, whatever the profile says.
      t.adaptiveFec = false;
      t.dataShards = r.datashard;
      t.parityShards = r.parityshard;
    }
    return t;
  };
  // r.profile reads "standard" also when no profile was asked for, so only Given can tell. With
  // just "--mtu 1400", `tuning` is the standard profile and `tunnelTuning` the fast one, both with
  // an MTU of 1400.
  const bool given = f.Given("--profile");
  o->tuning = combine(r.profile == "fast" ? TuningProfile::kFast : TuningProfile::kStandard);
  // Tunnel mode measures best with the fast profile on echo, bulk and page loads alike
  // (docs/performance.md); a profile asked for is kept.
  o->tunnelTuning = given ? o->tuning : combine(TuningProfile::kFast);
  return std::nullopt;
}

}  // namespace

template <class T>
CLI::Option* Flags::NumberInRange(const std::string& name, T* v, T lo, T hi,
                                  const std::string& typeName, const std::string& help) {
  // Key cuts off the first two characters, so a name must be one long flag such as "--mtu",
  // without a short alias in front.
  keys_[Key(name)] = Kind::kNumber;
  // A transform, not a check: only a transform may hand on the plain digits it makes.
  return app_.add_option(name, *v, help)->type_name(typeName)->transform(WholeNumber(lo, hi));
}

CLI::Option* Flags::Number(const std::string& name, uint32_t* v, uint32_t lo, uint32_t hi,
                           const std::string& typeName, const std::string& help) {
  return NumberInRange(name, v, lo, hi, typeName, help);
}

CLI::Option* Flags::Number(const std::string& name, int* v, int lo, int hi,
                           const std::string& typeName, const std::string& help) {
  return NumberInRange(name, v, lo, hi, typeName, help);
}

CLI::Option* Flags::Switch(const std::string& name, int* v, const std::string& help) {
  CLI::Option* o = NumberInRange(name, v, 0, 1, "0|1", help);
  // Must come after NumberInRange, which enters the name as kNumber; the other way round a file
  // could no longer write true or false for it.
  keys_[Key(name)] = Kind::kSwitch;
  return o;
}

CLI::Option* Flags::Text(const std::string& name, std::string* v, const std::string& typeName,
                         const std::string& help, std::optional<CLI::Validator> check) {
  keys_[Key(name)] = Kind::kText;
  CLI::Option* o = app_.add_option(name, *v, help)->type_name(typeName);
  if (check) o->check(*check);
  return o;
}

CLI::Option* Flags::Flag(const std::string& name, bool* v, const std::string& help) {
  keys_[Key(name)] = Kind::kFlag;
  return app_.add_flag(name, *v, help);
}

CLI::Option* Flags::List(const std::string& name, std::vector<std::string>* v,
                         const std::string& typeName, const std::string& help,
                         std::optional<CLI::Validator> check) {
  keys_[Key(name)] = Kind::kList;
  // A vector option would otherwise take the arguments that follow as further values; this way
  // each occurrence takes exactly one.
  CLI::Option* o = app_.add_option(name, *v, help)->type_name(typeName)->allow_extra_args(false);
  if (check) o->check(*check);
  return o;
}

CLI::Option* Flags::Choice(const std::string& name, std::string* v,
                           const std::vector<std::string>& choices, const std::string& help) {
  std::string typeName;
  for (const std::string& c : choices) typeName += (typeName.empty() ? "" : "|") + c;
  // The joined choices are what the help shows as the type, such as "text|json". Text also enters
  // the kind, so a file writes a choice as a plain string.
  return Text(name, v, typeName, help, OneOf(choices));
}

// The pointer leads into keys_ and holds as long as this Flags object keeps the entry.
const Flags::Kind* Flags::KindOf(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

bool Flags::Given(const std::string& name) const {
  // A name that was never described also yields false, so a misspelt flag in a check reads as one
  // not given. Defaults do not raise the count.
  const CLI::Option* o = app_.get_option_no_throw(name);
  return o != nullptr && o->count() > 0;
}

ParseAction ParseProgramArgs(const ProgramInfo& info, const std::vector<std::string>& args,
                             const std::string& defaultConfig, const DescribeFlags& describe,
                             const CheckFlags& check, CommonOptions* common, std::string* error) {
  // First the command line alone: help, version and its own errors come before any file, and it
  // says which file to read and which of the file's settings it overrides.
  std::set<std::string> onCommandLine;
  std::string config;
  try {
    Pass cli(info, describe, false);
    cli.Parse(args);
    for (const CLI::Option* o : cli.app.get_options()) {
      // get_name gives the long form with its dashes, the same spelling as FileEntry::flag, so the
      // two can be compared below.
      if (o->count() > 0) onCommandLine.insert(o->get_name());
    }
    config = cli.raw.config;
  } catch (const CLI::CallForHelp&) {
    // Help and version are caught ahead of ParseError, from which CLI11 derives both; in the other
    // order they would be reported as errors.
    return ParseAction::kHelp;
  } catch (const CLI::CallForVersion&) {
    return ParseAction::kVersion;
  } catch (const CLI::ParseError& e) {
    *error = OneLine(e.what());
    return ParseAction::kError;
  }
  // The default file is optional and skipped when absent, whereas a file named with --config is
  // read regardless and its absence is an error.
  if (config.empty() && !defaultConfig.empty() && FileExists(defaultConfig)) {
    config = defaultConfig;
  }

  std::vector<FileEntry> file;
  if (!config.empty() && !ReadConfig(config, info, describe, &file, error)) {
    *error = OneLine(*error);
    return ParseAction::kError;
  }
  // One redundancy flag on the command line drops all three from the file. With datashard and
  // parityshard in the file and "--fec off" typed, keeping the file's pair would make Combine
  // refuse the mixture.
  bool fecOnCommandLine = false;
  for (const std::string& flag : kFecFlags) fecOnCommandLine |= onCommandLine.count(flag) > 0;
  std::vector<std::string> merged;
  std::map<std::string, int64_t> fileLines;
  for (const FileEntry& e : file) {
    // Without this a setting would occur twice, which CLI11 refuses for a single value and would
    // add up for a list.
    if (onCommandLine.count(e.flag) || (fecOnCommandLine && kFecFlags.count(e.flag))) continue;
    merged.insert(merged.end(), e.args.begin(), e.args.end());
    // Only settings really taken from the file are noted, so a problem with a flag typed on the
    // command line is not blamed on a line of the file.
    fileLines[e.flag] = e.line;
  }
  merged.insert(merged.end(), args.begin(), args.end());

  // The only pass with final set, and so the only one that may write the program's real options.
  // By now the command line and each file setting have parsed on their own.
  Pass last(info, describe, true);
  try {
    last.Parse(merged);
  } catch (const CLI::ParseError& e) {
    *error = OneLine(e.what());
    return ParseAction::kError;
  }
  // The merged arguments hold a path only if --config was typed; this also covers the default
  // file, so Combine records the one actually read.
  last.raw.config = config;
  CommonOptions o;
  std::optional<Problem> problem = Combine(last, info, &o);
  // The program's check runs only once the shared ones have passed, and can therefore rely on `o`
  // being complete. An empty `check` is allowed.
  if (!problem && check) problem = check(last.flags, o);
  if (problem) {
    // A Problem with an empty flag finds nothing here, as the keys all begin with dashes, and its
    // text is then reported without a file and line.
    auto it = fileLines.find(problem->flag);
    *error = OneLine(it == fileLines.end()
                         ? problem->text
                         : config + ":" + std::to_string(it->second) + ": " + problem->text);
    return ParseAction::kError;
  }
  *common = std::move(o);
  return ParseAction::kRun;
}

std::string ProgramUsage(const ProgramInfo& info, const DescribeFlags& describe) {
  // Nothing is parsed, and final is false, so producing the help leaves the program's real options
  // alone.
  Pass p(info, describe, false);
  return p.app.help();
}

}  // namespace vantrel
