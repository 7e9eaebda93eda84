// The key file: the strict content rule, the checks on the file itself, generation, and that no
// error ever repeats the key's text. Files live in a fresh directory per test.
#include "app/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The multiplier 37 is odd, so the 32 bytes of one key all differ modulo 256, and a shifted,
// swapped or truncated decode can't compare equal by luck. Different seeds give different keys,
// which lets a test tell the parsed key from the one it started with.
Bytes KeyBytes(uint8_t seed) {
  Bytes b(PacketKey::kLen);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

// Base64 as OpenSSL writes it, independent of the parser under test.
std::string Encode(const Bytes& b) {
  // EVP_EncodeBlock also writes a terminating NUL that its return value doesn't count, hence the
  // extra byte. For 32 bytes the buffer is 4 * 11 + 1 = 45, and the resize cuts it to the 44
  // characters of text.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Of(const PacketKey& k) { return Bytes(k.Bytes().begin(), k.Bytes().end()); }

// Passes the size explicitly, so a NUL inside the text reaches the parser instead of ending the
// input. The result is nullptr on success, otherwise the reason for the refusal.
const char* Parse(const std::string& text, PacketKey* out) {
  return ParseKeyText({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
}

// True when some 8 consecutive characters of `content` appear in `text`.
bool Leaks(const std::string& text, const std::string& content) {
  // Adding 8 to i rather than subtracting it from the unsigned size keeps content shorter than 8
  // characters from wrapping around; such content counts as not leaked.
  for (size_t i = 0; i + 8 <= content.size(); ++i) {
    if (text.find(content.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

TEST(KeyText, StrictContentRule) {
  const Bytes key = KeyBytes(1);
  const std::string good = Encode(key);
  ASSERT_EQ(good.size(), 44u);
  ASSERT_EQ(good.back(), '=');
  std::string nonCanonical = good;  // same key bits, a padding bit set
  // 32 bytes leave two over after ten groups of three, so the character at 42 carries four key
  // bits and two zero bits. The last byte here is 1 + 31 * 37 = 1148, or 124 modulo 256, which
  // makes that character 'w' (110000). The next one, 'x' (110001), decodes to the same bytes if a
  // decoder ignores the spare bits.
  nonCanonical[42] = static_cast<char>(nonCanonical[42] + 1);
  const std::string urlSafe = good.substr(0, 10) + "-_" + good.substr(12);  // base64url's 62, 63
  std::string withNul = good;
  withNul[5] = '\0';

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"with newline", good + "\n", true},
      {"without newline", good, true},
      {"empty", "", false},
      {"only a newline", "\n", false},
      {"two newlines", good + "\n\n", false},
      {"two lines", good + "\n" + good + "\n", false},
      {"CR LF", good + "\r\n", false},
      {"leading space", " " + good + "\n", false},
      {"trailing space", good + " \n", false},
      {"space inside", good.substr(0, 20) + " " + good.substr(21) + "\n", false},
      {"tab inside", good.substr(0, 20) + "\t" + good.substr(21), false},
      {"padding dropped", good.substr(0, 43) + "\n", false},
      {"padding replaced", good.substr(0, 43) + "A\n", false},
      {"double padding", good.substr(0, 42) + "==\n", false},
      {"not canonical", nonCanonical + "\n", false},
      {"URL-safe alphabet", urlSafe + "\n", false},
      {"NUL inside", withNul, false},
      {"a 24-byte key", Encode(Bytes(24, 7)) + "\n", false},
      {"a 33-byte key", Encode(Bytes(33, 7)) + "\n", false},
      {"a 31-byte key", Encode(Bytes(31, 7)) + "\n", false},
      {"a 64-byte key", Encode(Bytes(64, 7)) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a key that no case encodes, so a refused parse that wrote even part of its
    // result shows up below.
    PacketKey out(std::span<const uint8_t, 32>(KeyBytes(9).data(), 32));
    const char* why = Parse(c.text, &out);
    if (c.ok) {
      EXPECT_EQ(why, nullptr) << why;
      EXPECT_EQ(Of(out), key);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_EQ(Of(out), KeyBytes(9));  // untouched
    }
  }
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // The temporary stream is closed at the end of its statement, so the content is on file before
  // chmod runs. Setting the mode this way keeps the umask out of it, and lets a 0400 file be
  // written first and made read-only afterwards.
  std::string Write(const char* name, const std::string& content, mode_t mode) const {
    const std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(KeyFileTest, LoadChecksTheFileAndNeverQuotesIt) {
  const Bytes key = KeyBytes(2);
  const std::string text = Encode(key) + "\n";
  const std::string good = Write("good", text, 0600);
  ASSERT_EQ(::symlink(good.c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // load that waited for one would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    const char* reason;  // found in the error text; nullptr: loads
  } cases[] = {
      {"0600", good, nullptr},
      {"0400", Write("ro", text, 0400), nullptr},
      {"symbolic link to a good file", Path("link"), nullptr},
      {"0644", Write("m644", text, 0644), "group or others"},
      {"0640", Write("m640", text, 0640), "group or others"},
      {"0604", Write("m604", text, 0604), "group or others"},
      {"0620", Write("m620", text, 0620), "group or others"},
      {"0602", Write("m602", text, 0602), "group or others"},
      {"two lines", Write("two", text + text, 0600), "single line"},
      {"bad character", Write("bad", "*" + text.substr(1), 0600), "not standard base64"},
      {"wrong length", Write("len", text.substr(0, 30) + "\n", 0600), "44 base64"},
      {"far too long", Write("long", std::string(4096, 'A'), 0600), "44 base64"},
      {"empty", Write("empty", "", 0600), "is empty"},
      {"missing", Path("missing"), "No such file"},
      {"directory", Path("dir"), "not a regular file"},
      {"FIFO", Path("fifo"), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketKey out;
    ErrorPtr err = LoadKeyFile(c.path, &out);
    if (c.reason == nullptr) {
      ASSERT_EQ(err, nullptr) << err->Text();
      EXPECT_EQ(Of(out), key);
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find(c.path), std::string::npos) << err->Text();
    EXPECT_NE(err->Text().find(c.reason), std::string::npos) << err->Text();
    EXPECT_FALSE(Leaks(err->Text(), text)) << err->Text();
    // A default-constructed key is expected to be all zero, and a failed load must leave it that
    // way.
    EXPECT_EQ(Of(out), Bytes(PacketKey::kLen, 0));
  }
}

TEST_F(KeyFileTest, MissingFileKeepsErrno) {
  PacketKey out;
  ErrorPtr err = LoadKeyFile(Path("nothing"), &out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Errnum(), ENOENT);
}

TEST_F(KeyFileTest, GenerateWritesALoadableKeyAndNeverOverwrites) {
  // Under this mask a file created with mode 0666 would end up 0644, so the 0600 checked below has
  // to come from the generator. The mask belongs to the whole process and is restored before the
  // first assertion, which could otherwise return early and leave it changed.
  const mode_t old = ::umask(022);
  const std::string a = Path("a"), b = Path("b");
  ErrorPtr ea = GenerateKeyFile(a), eb = GenerateKeyFile(b);
  ::umask(old);
  ASSERT_EQ(ea, nullptr) << ea->Text();
  ASSERT_EQ(eb, nullptr) << eb->Text();

  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = Read(a);
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');

  PacketKey ka, kb;
  ASSERT_EQ(LoadKeyFile(a, &ka), nullptr);
  ASSERT_EQ(LoadKeyFile(b, &kb), nullptr);
  // Encoding the loaded key again must reproduce the file byte for byte, which ties the
  // generator's output to OpenSSL's encoding as well as to the parser.
  EXPECT_EQ(Encode(Of(ka)) + "\n", text);
  EXPECT_NE(Of(ka), Of(kb));
  EXPECT_NE(Of(ka), Bytes(PacketKey::kLen, 0));

  // An existing file, or a link to where one might be made, is left alone.
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
  // The dangling link catches a generator that only asks whether the path exists: that check
  // follows the link, finds nothing, and a plain create would then make the target.
  for (const std::string& p : {a, Path("dangling")}) {
    SCOPED_TRACE(p);
    ErrorPtr err = GenerateKeyFile(p);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Errnum(), EEXIST);
    EXPECT_NE(err->Text().find("refusing to overwrite"), std::string::npos) << err->Text();
    EXPECT_NE(err->Text().find(p), std::string::npos);
  }
  EXPECT_EQ(Read(a), text);
  EXPECT_FALSE(std::filesystem::exists(Path("target")));

  // Missing parent directories are reported, not created.
  ErrorPtr err = GenerateKeyFile(Path("no-such-dir/key"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Errnum(), ENOENT);
}

}  // namespace
}  // namespace vantrel
