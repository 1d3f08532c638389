// The command lines of zo-tts and zo-say: --version and --help print to
// standard output and succeed, any other argument is a usage error told in
// one line on standard error, and zo-tts without arguments is the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service_process.h"

namespace zo::testing {
namespace {

TEST(CommandLine, OptionsPrintOrFailAsDocumented) {
  enum class Out { kExactly, kStartsWith };
  static const struct {
    const char* binary;
    std::vector<std::string> arguments;
    int status;
    Out out;
    std::string stdoutText;  // all of standard output, or how it starts
    std::string stderrNames;  // the one line on standard error names it; empty: nothing on standard error
  } kCases[] = {
      {ZO_TTS_BINARY, {}, 0, Out::kExactly, "__ZO_TTS__{\"ready\":true}\n", ""},
      {ZO_TTS_BINARY, {"--version"}, 0, Out::kExactly, "zo-tts " ZO_VERSION "\n", ""},
      {ZO_TTS_BINARY, {"--help"}, 0, Out::kStartsWith, "Usage: zo-tts [--help | --version]\n", ""},
      {ZO_TTS_BINARY, {"-h"}, 0, Out::kStartsWith, "Usage: zo-tts [--help | --version]\n", ""},
      {ZO_TTS_BINARY, {"--verbose"}, 2, Out::kExactly, "", "unknown option '--verbose'"},
      {ZO_TTS_BINARY, {"-v"}, 2, Out::kExactly, "", "unknown option '-v'"},
      {ZO_TTS_BINARY, {"requests.txt"}, 2, Out::kExactly, "", "unexpected argument 'requests.txt'"},
      {ZO_TTS_BINARY, {""}, 2, Out::kExactly, "", "unexpected argument ''"},
      {ZO_TTS_BINARY, {"--version", "now"}, 2, Out::kExactly, "", "unexpected argument 'now'"},
      {ZO_TTS_BINARY, {"--help", "--version"}, 2, Out::kExactly, "", "unknown option '--version'"},
      {ZO_TTS_BINARY, {"--versions"}, 2, Out::kExactly, "", "unknown option '--versions'"},
      {ZO_SAY_BINARY, {"--version"}, 0, Out::kExactly, "zo-say " ZO_VERSION "\n", ""},
      {ZO_SAY_BINARY, {"--help"}, 0, Out::kStartsWith, "Usage: zo-say [OPTIONS] [TEXT...]\n", ""},
      // zo-say's usage errors have status 1, as its help lists them.
      {ZO_SAY_BINARY, {"--verbose"}, 1, Out::kExactly, "", "unknown option --verbose"},
  };
  for (const auto& c : kCases) {
    std::string shown = c.binary;
    for (const std::string& a : c.arguments) shown += " '" + a + "'";
    ServiceLaunch launch;
    launch.arguments = c.arguments;
    ServiceProcess process(c.binary, launch);
    process.closeStdin();
    const std::string out = process.readBytes(1 << 16, std::chrono::seconds(20));
    EXPECT_EQ(process.waitExit(std::chrono::seconds(20)), std::optional<int>(c.status)) << shown;
    if (c.out == Out::kExactly) {
      EXPECT_EQ(out, c.stdoutText) << shown;
    } else {
      EXPECT_TRUE(out.starts_with(c.stdoutText)) << shown << ": " << out;
      EXPECT_NE(out.find("--version"), std::string::npos) << shown << ": the help names every option";
      EXPECT_NE(out.find("Exit status:"), std::string::npos) << shown << ": the help lists the exit statuses";
    }
    const std::string err = process.stderrText();
    if (c.stderrNames.empty()) {
      EXPECT_EQ(err, "") << shown;
    } else {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": " << err;
      EXPECT_TRUE(err.ends_with("\n")) << shown << ": " << err;
      const std::string program = std::string(c.binary).substr(std::string(c.binary).rfind('/') + 1);
      EXPECT_TRUE(err.starts_with(program + ": ")) << shown << ": " << err;
      EXPECT_NE(err.find(c.stderrNames), std::string::npos) << shown << ": " << err;
    }
  }
}

}  // namespace
}  // namespace zo::testing
