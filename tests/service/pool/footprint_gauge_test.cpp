#include "service/pool/footprint_gauge.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zo::service {
namespace {

// A proc file system of fake processes in a directory of its own: each
// process's status, smaps_rollup, clear_refs and its main thread's children.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zo-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path dir(const std::string& process) const { return root_ / process; }

  void setSizes(const std::string& process, std::size_t residentKb, std::size_t peakKb, std::size_t pssKb) {
    std::filesystem::create_directories(dir(process));
    std::ofstream(dir(process) / "status") << "Name:\tzo-tts-worker\nVmPeak:\t  99999 kB\nVmHWM:\t" << peakKb
                                           << " kB\nVmRSS:\t" << residentKb << " kB\nThreads:\t1\n";
    setPss(process, pssKb);
    if (!std::filesystem::exists(dir(process) / "clear_refs")) std::ofstream(dir(process) / "clear_refs");
  }
  void setPss(const std::string& process, std::size_t pssKb) {
    std::ofstream(dir(process) / "smaps_rollup") << "00400000-7fff0000 ---p 00000000 00:00 0 [rollup]\nRss:\t"
                                                 << pssKb + 100 << " kB\nPss:\t" << pssKb << " kB\n";
  }
  void setChildren(pid_t worker, const std::vector<pid_t>& children) {
    const std::filesystem::path task = dir(std::to_string(worker)) / "task" / std::to_string(worker);
    std::filesystem::create_directories(task);
    std::ofstream out(task / "children");
    for (pid_t child : children) out << child << ' ';
  }
  std::string clearRefs(pid_t pid) const {
    std::ifstream in(dir(std::to_string(pid)) / "clear_refs");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
};

using WorkerGaugeTest = FakeProc;
using OwnMemoryGaugeTest = FakeProc;

constexpr pid_t kWorker = 100, kHolder = 101;

TEST_F(WorkerGaugeTest, AFirstReadingWalksEveryProcessAndResetsTheWorkersPeakAlone) {
  setSizes("100", 1000, 1500, 800);
  setSizes("101", 2000, 5000, 1500);
  setChildren(kWorker, {kHolder});
  WorkerGauge gauge(root_.string());
  ASSERT_TRUE(gauge.glance(kWorker));
  EXPECT_EQ(gauge.children(), 1u);
  // Each its Pss and how far its peak is above its resident size.
  EXPECT_EQ(gauge.footprintKb("festival:cmu_us_slt_arctic_hts"), (800u + 500) + (1500 + 3000));
  EXPECT_EQ(clearRefs(kWorker), "5");
  EXPECT_EQ(clearRefs(kHolder), "") << "the holder's peak records what loading its voice took";
}

// After a first reading of a worker and its holder, the next job's reading
// with one thing moved. Every Pss is raised by 100 kB after the first
// reading, which only a walk sees.
TEST_F(WorkerGaugeTest, WalksAgainOnlyWhenTheWorkerItsChildrenOrTheirSizesMoved) {
  static const struct {
    const char* change;
    const char* voice;
    pid_t worker;
    std::vector<pid_t> children;
    std::size_t workerPeakKb, holderResidentKb, holderPeakKb;
    std::size_t expectedKb;
  } kCases[] = {
      {"nothing", "festival:a", kWorker, {kHolder}, 1000, 40000, 48000, 800 + 36000 + 8000},
      {"the holder's peak rose under the margin", "festival:a", kWorker, {kHolder}, 1000, 40000, 48500,
       800 + 36000 + 8000 + 500},
      {"the holder's resident size fell under the margin", "festival:a", kWorker, {kHolder}, 1000, 39200, 48000,
       800 + 36000 + 8000},
      {"the worker's peak rose under the margin", "festival:a", kWorker, {kHolder}, 1600, 40000, 48000,
       800 + 600 + 36000 + 8000},
      {"the holder's peak rose past the margin", "festival:a", kWorker, {kHolder}, 1000, 40000, 50000,
       900 + 36100 + 10000},
      {"the holder's resident size rose past the margin", "festival:a", kWorker, {kHolder}, 1000, 42000, 48000,
       900 + 36100 + 6000},
      {"the worker's peak rose past the margin", "festival:a", kWorker, {kHolder}, 2500, 40000, 48000,
       900 + 1500 + 36100 + 8000},
      {"another voice", "festival:b", kWorker, {kHolder}, 1000, 40000, 48000, 900 + 36100 + 8000},
      {"a fresh worker", "festival:a", 200, {kHolder}, 1000, 40000, 48000, 900 + 36100 + 8000},
      {"the holder replaced", "festival:a", kWorker, {102}, 1000, 40000, 48000, 900 + 36100 + 8000},
      {"the holder ended", "festival:a", kWorker, {}, 1000, 40000, 48000, 900},
      {"a second child", "festival:a", kWorker, {kHolder, 102}, 1000, 40000, 48000,
       900 + 2 * (36100 + 8000)},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(root_);
    setSizes("100", 1000, 1000, 800);
    setSizes("101", 40000, 48000, 36000);
    setChildren(kWorker, {kHolder});
    WorkerGauge gauge(root_.string());
    ASSERT_TRUE(gauge.glance(kWorker)) << c.change;
    ASSERT_EQ(gauge.footprintKb("festival:a"), 800u + 36000 + 8000) << c.change;

    setSizes(std::to_string(c.worker), 1000, c.workerPeakKb, 900);
    setChildren(c.worker, c.children);
    for (pid_t child : c.children) setSizes(std::to_string(child), c.holderResidentKb, c.holderPeakKb, 36100);
    ASSERT_TRUE(gauge.glance(c.worker)) << c.change;
    EXPECT_EQ(gauge.children(), c.children.size()) << c.change;
    EXPECT_EQ(gauge.footprintKb(c.voice), c.expectedKb) << c.change;
  }
}

// A unit selection voice's holder keeps every wave it reads: its growth
// counts after every job, each short of the margin, and once the growth since
// the last walk passes it, a walk takes the true sizes.
TEST_F(WorkerGaugeTest, CountsGrowthShortOfTheMarginAfterEveryJob) {
  setSizes("100", 1000, 1000, 800);
  setChildren(kWorker, {kHolder});
  WorkerGauge gauge(root_.string());
  std::size_t holderKb = 300000;
  setSizes("101", holderKb, holderKb, 290000);
  ASSERT_TRUE(gauge.glance(kWorker));
  ASSERT_EQ(gauge.footprintKb("festival:msu_ru_nsh_clunits"), 800u + 290000);
  static const struct {
    std::size_t grownKb;  // since the first reading
    std::size_t expectedKb;
  } kCases[] = {
      {400, 800 + 290000 + 400},
      {800, 800 + 290000 + 800},
      // 1200 kB past the last walk: the true Pss, 290000 + 1200 - 50.
      {1200, 800 + 291150},
      {1600, 800 + 291150 + 400},
  };
  for (const auto& c : kCases) {
    setSizes("101", holderKb + c.grownKb, holderKb + c.grownKb, 290000 + c.grownKb - 50);
    ASSERT_TRUE(gauge.glance(kWorker)) << c.grownKb;
    EXPECT_EQ(gauge.footprintKb("festival:msu_ru_nsh_clunits"), c.expectedKb) << c.grownKb;
  }
}

// A holder that ends between the glance and the walk (the worker's next job
// is of another voice) counts what its status last gave as its peak, and the
// next reading walks again.
TEST_F(WorkerGaugeTest, CountsAProcessGoneBeforeItsWalkAtItsPeak) {
  setSizes("100", 1000, 1000, 800);
  setSizes("101", 40000, 48000, 36000);
  setChildren(kWorker, {kHolder});
  WorkerGauge gauge(root_.string());
  ASSERT_TRUE(gauge.glance(kWorker));
  std::filesystem::remove_all(dir("101"));
  EXPECT_EQ(gauge.footprintKb("festival:a"), 800u + 48000);

  setSizes("101", 40000, 48000, 36000);
  ASSERT_TRUE(gauge.glance(kWorker));
  setPss("100", 900);
  EXPECT_EQ(gauge.footprintKb("festival:a"), 900u + 36000 + 8000) << "no reading to build on: a walk";
}

TEST_F(WorkerGaugeTest, AWorkerWhoseStatusCannotBeReadHasNoFootprint) {
  static const struct {
    const char* status;
  } kCases[] = {
      {nullptr},  // gone
      {"Name:\tzo-tts-worker\nState:\tZ (zombie)\nThreads:\t1\n"},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(dir("100"));
    if (c.status != nullptr) std::ofstream(dir("100") / "status") << c.status;
    WorkerGauge gauge(root_.string());
    EXPECT_FALSE(gauge.glance(kWorker)) << (c.status ? c.status : "gone");
    EXPECT_EQ(gauge.footprintKb("festival:a"), 0u) << (c.status ? c.status : "gone");
  }
}

TEST(WorkerGauge, ReadsALiveProcess) {
  // This process: at least the pages it has written here, and nothing for a
  // process that does not exist.
  std::vector<char> touched(8u << 20, 1);
  WorkerGauge gauge;
  ASSERT_TRUE(gauge.glance(::getpid()));
  EXPECT_GE(gauge.footprintKb("festival:a"), 8u << 10) << touched[touched.size() / 2];
  EXPECT_FALSE(gauge.glance(0x7ffffff0));
  EXPECT_EQ(gauge.footprintKb("festival:a"), 0u);
}

TEST_F(OwnMemoryGaugeTest, WalksAgainOnlyWhenTheResidentSizeMovedPastTheMargin) {
  static const struct {
    std::size_t residentKb;  // after the first reading's 50000 kB
    std::size_t expectedKb;
  } kCases[] = {
      {50000, 40000},
      {50600, 40600},  // what it rose by, counted at once
      {49400, 40000},
      {51100, 40500},  // a walk
      {48900, 40500},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(root_);
    setSizes("self", 50000, 60000, 40000);
    OwnMemoryGauge gauge(root_.string());
    ASSERT_EQ(gauge.pssKb(), 40000u) << c.residentKb;
    setSizes("self", c.residentKb, 60000, 40500);
    EXPECT_EQ(gauge.pssKb(), c.expectedKb) << c.residentKb;
  }
}

TEST(OwnMemoryGauge, ReadsThisProcess) {
  OwnMemoryGauge gauge;
  const std::size_t kb = gauge.pssKb();
  EXPECT_GT(kb, 0u);
  // Pages of its own, not the heap's: a heap that an earlier test grew may
  // hold that much already resident.
  constexpr std::size_t kBytes = 64u << 20;
  void* touched = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(touched, MAP_FAILED);
  std::memset(touched, 1, kBytes);
  // Less a margin for the shared pages, whose share falls while other
  // processes (the tests beside this one) map the same binary and libraries:
  // 140 kB were seen to go so in the plain build, 3.5 MB in the
  // AddressSanitizer build on 2 processors, so the pages touched are many
  // more than that.
  EXPECT_GE(gauge.pssKb(), kb + (56u << 10));
  ::munmap(touched, kBytes);
}

}  // namespace
}  // namespace zo::service
