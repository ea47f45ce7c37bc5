/*
 * Checks that native truncator and noise plug-ins loaded from shared objects run their create
 * once, run destroy once when the last holder lets go, and are unmapped afterwards, and that term
 * keys reach a plug-in only when it declares them. The test plug-ins append one line per call to
 * the file named by TARVEX_TEST_PLUGIN_LOG. PluginLog points that variable at a fresh file, and
 * each test compares the lines it reads back. is_mapped reads /proc/self/maps to tell whether a
 * library is still loaded. Setting TARVEX_TEST_BATCH to "decline" makes batch entries refuse, so
 * the fallback path can be seen in the log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/policy/native_noise.h"
#include "core/policy/native_truncator.h"
#include "core/policy/truncators.h"

namespace tarvex::policy {
namespace {

namespace fs = std::filesystem;

// Joins the plug-in directory fixed at build time with the name and the ".so" suffix.
std::string plugin(const char* name) { return std::string(TARVEX_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

bool is_mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The path is canonicalized so that it matches the absolute path the loader writes into the maps
  // file; fs::canonical throws if the file is absent.
  const std::string real = fs::canonical(path).string();
  // Any line naming the file counts, whichever mapped segment it describes.
  while (std::getline(maps, line))
    if (line.find(real) != std::string::npos) return true;
  return false;
}

/// Points the test plug-ins' call log at a fresh file and reads it back.
class PluginLog {
 public:
  // The process id in the name keeps test processes that run at the same time from sharing one
  // log.
  PluginLog() : path_(fs::temp_directory_path() / ("tarvex_plugin_log_" + std::to_string(::getpid()))) {
    // Clears lines left by an earlier run, and unsets the batch switch so that batch entries
    // answer by default.
    fs::remove(path_);
    ::setenv("TARVEX_TEST_PLUGIN_LOG", path_.c_str(), 1);
    ::unsetenv("TARVEX_TEST_BATCH");
  }
  // Both variables are unset so that later tests in the same process neither log nor decline.
  ~PluginLog() {
    ::unsetenv("TARVEX_TEST_PLUGIN_LOG");
    ::unsetenv("TARVEX_TEST_BATCH");
    fs::remove(path_);
  }
  /// The lines logged since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Deleting the file after reading means the next take returns only newer lines; if no call
    // logged, the vector is empty.
    fs::remove(path_);
    return lines;
  }

 private:
  fs::path path_;
};

TEST(NativeTruncator, DestroyOnceAndCloseWhenTheLastHolderGoes) {
  PluginLog log;
  const std::string path = plugin("truncator_full");
  // Asserting that the library is unloaded first shows that the later mapping checks reflect this
  // test's own load and unload.
  ASSERT_FALSE(is_mapped(path));
  {
    auto t = std::make_unique<NativeTruncator>(NativeTruncator::load(path, std::string("cfg")));
    EXPECT_EQ(log.take(), std::vector<std::string>{"create config=cfg"});
    EXPECT_EQ(t->depends(), 3u);
    // Holders: a truncator list, a run's settings and a run's kernel.
    std::vector<Truncator> list{*t};
    // resolve_config copies the native handle into cfg.native, and the kernel below takes another
    // copy, giving three holders besides t.
    TruncationConfig cfg = resolve_config(list);
    auto kernel = std::make_shared<const NativeTruncator>(cfg.native);
    t.reset();
    list.clear();
    cfg = TruncationConfig{};
    // Releasing three of the holders logs nothing, because the kernel still holds the plug-in.
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(is_mapped(path));
    TermView view;
    EXPECT_TRUE(kernel->keep(view, 1.0));
    EXPECT_EQ(log.take().size(), 1u);
    kernel.reset();
    // The kernel is the last holder, so releasing it runs destroy with the state that create built
    // from "cfg".
    EXPECT_EQ(log.take(), std::vector<std::string>{"destroy state=cfg"});
  }
  EXPECT_FALSE(is_mapped(path));
}

TEST(NativeTruncator, KeepPassesKeysOnlyWhenDeclared) {
  PluginLog log;
  const std::uint64_t words[2] = {5, 0x8000000000000000ull};
  // Positional fields: words, n_words, n_units = 2^32 + 7, layer 4 of 9, weight 2, kind 1; the log
  // shows n_units=7.
  TermView view{words, 2, (std::size_t{1} << 32) + 7, 4, 9, 2, 1};
  // No create: null state; no depends: keys hidden; n_units narrowed to its low 32 bits.
  const NativeTruncator minimal = NativeTruncator::load(plugin("truncator_minimal"), std::string("ignored"));
  EXPECT_TRUE(minimal.keep(view, 0.25));
  const NativeTruncator full = NativeTruncator::load(plugin("truncator_full"), std::nullopt);
  view.weight = 3;
  // A negative zero magnitude reaches the plug-in unchanged and is logged as "mag=-0"; the word
  // 0x8000000000000000 prints as 9223372036854775808.
  EXPECT_FALSE(full.keep(view, -0.0));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "keep state=null kind=1 words=null n_words=0 n_units=7 weight=2 mag=0.25 layer=4/9",
                            "create config=null",
                            "keep state=null kind=1 words=5,9223372036854775808 n_words=2 n_units=7 weight=3 "
                            "mag=-0 layer=4/9",
                        }));
}

// Parallel arrays for a batch: words holds stride entries per term, while weights and mags hold
// one entry per term.
struct Chunk {
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> weights;
  std::vector<double> mags;
};

// Term i gets words 10*i+j, weight i and magnitude 0.5*i; for example chunk_of(4, 2) gives words
// 0,1,10,11,20,21,30,31, weights 0..3 and mags 0, 0.5, 1, 1.5.
Chunk chunk_of(std::size_t n, std::size_t stride) {
  Chunk c;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < stride; ++j) c.words.push_back(10 * i + j);
    c.weights.push_back(static_cast<std::uint32_t>(i));
    c.mags.push_back(0.5 * static_cast<double>(i));
  }
  return c;
}

TEST(NativeTruncator, KeepBatchAnswersOrDeclines) {
  PluginLog log;
  const Chunk c = chunk_of(4, 2);
  // The filler 77 would show in any entry the plug-in left unwritten.
  std::vector<std::uint8_t> out(4, 77);
  const NativeTruncator full = NativeTruncator::load(plugin("truncator_full"), std::string("s"));
  // Discards the create line so that only batch calls remain to compare.
  log.take();
  // Arguments are kind 0, words with stride 2, weights, n_units 2^33 (logged in full as
  // 8589934592, not narrowed), mags, and layer 1 of 2; true means the plug-in answered every
  // entry.
  EXPECT_TRUE(full.keep_batch(0, c.words, 2, c.weights, 1ull << 33, c.mags, 1, 2, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 255, 0}));  // even weights kept, flags cycle 1, 2, 255
  ::setenv("TARVEX_TEST_BATCH", "decline", 1);
  // In decline mode the plug-in still logs the call but returns a refusal, so keep_batch reports
  // false.
  EXPECT_FALSE(full.keep_batch(0, c.words, 2, c.weights, 1ull << 33, c.mags, 1, 2, out));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "keep_batch state=s kind=0 words=0,1,10,11,20,21,30,31 stride=2 n_units=8589934592 n=4 "
                            "mag0=0 layer=1/2",
                            "keep_batch state=s kind=0 words=0,1,10,11,20,21,30,31 stride=2 n_units=8589934592 n=4 "
                            "mag0=0 layer=1/2 declined",
                        }));

  // Keys hidden from a plug-in that only reads the layer; no batch entry means declined at once.
  ::unsetenv("TARVEX_TEST_BATCH");
  const NativeTruncator layer = NativeTruncator::load(plugin("truncator_layer"), std::nullopt);
  EXPECT_TRUE(layer.keep_batch(1, c.words, 2, c.weights, 3, c.mags, 0, 0, out));
  const NativeTruncator minimal = NativeTruncator::load(plugin("truncator_minimal"), std::nullopt);
  // truncator_minimal has no batch entry, so the call returns false without reaching the plug-in;
  // that is why only the layer plug-in's line is logged.
  EXPECT_FALSE(minimal.keep_batch(1, c.words, 2, c.weights, 3, c.mags, 0, 0, out));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "keep_batch state=null kind=1 words=null stride=0 n_units=3 n=4 mag0=0 layer=0/0",
                        }));
}

TEST(NativeTruncator, RefusedPluginRunsNoCreateAndIsClosed) {
  PluginLog log;
  const std::string path = plugin("truncator_create_only");
  // The refusal happens before create runs: the log stays empty and the library is no longer
  // mapped.
  EXPECT_THROW(NativeTruncator::load(path, std::string("x")), ValueError);
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(is_mapped(path));
}

TEST(NativeNoise, FactorBatchFallsBackTermByTerm) {
  PluginLog log;
  const Chunk c = chunk_of(3, 1);
  std::vector<double> out(3, -1.0);
  const auto model = NativeNoiseModel::load(plugin("noise_keys"), std::string("n"));
  const auto kernel = noise_kernel_of(model);
  log.take();
  // Kind 0, stride 1, n_units 5, layer 2 of 3; weights 0, 1 and 2 come back as 2.25, 2.5 and 2.75.
  kernel->factor_batch(0, c.words, 1, c.weights, 5, 2, 3, out);
  EXPECT_EQ(out, (std::vector<double>{2.25, 2.5, 2.75}));
  ::setenv("TARVEX_TEST_BATCH", "decline", 1);
  std::fill(out.begin(), out.end(), -1.0);
  // After the batch entry declines, factor is called once per term, which gives three "factor"
  // lines, one for each weight.
  kernel->factor_batch(0, c.words, 1, c.weights, 5, 2, 3, out);
  EXPECT_EQ(out, (std::vector<double>{2.25, 2.5, 2.75}));  // every entry rewritten after the decline
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "factor_batch state=n kind=0 words=0,10,20 stride=1 n_units=5 n=3 layer=2/3",
                            "factor_batch state=n kind=0 words=0,10,20 stride=1 n_units=5 n=3 layer=2/3 declined",
                            "factor state=n kind=0 words=0 n_words=1 n_units=5 weight=0 layer=2/3",
                            "factor state=n kind=0 words=10 n_words=1 n_units=5 weight=1 layer=2/3",
                            "factor state=n kind=0 words=20 n_words=1 n_units=5 weight=2 layer=2/3",
                        }));

  // Without a batch entry: term by term, keys hidden unless declared.
  ::unsetenv("TARVEX_TEST_BATCH");
  const auto layer = NativeNoiseModel::load(plugin("noise_layer"), std::nullopt);
  // noise_layer has no batch entry and declares no keys, so each term goes through factor with
  // words=null; the third log line belongs to weight 2.
  noise_kernel_of(layer)->factor_batch(1, c.words, 1, c.weights, 5, 0, 1, out);
  EXPECT_EQ(out, (std::vector<double>{0.25, 0.5, 0.75}));
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "factor state=null kind=1 words=null n_words=0 n_units=5 weight=2 layer=0/1");
}

TEST(NativeNoise, RunKernelKeepsThePluginLoaded) {
  PluginLog log;
  const std::string path = plugin("noise_keys");
  std::shared_ptr<const NativeNoiseModel> model = NativeNoiseModel::load(path, std::string("m"));
  std::shared_ptr<const NoiseKernel> kernel = noise_kernel_of(model);
  model.reset();  // the Python object goes away during a run
  EXPECT_TRUE(is_mapped(path));
  TermView view;
  view.weight = 1;
  // For weight 1 the keys plug-in returns 0.5, and this still works after the model object has
  // been released.
  EXPECT_EQ(kernel->factor(view), 0.5);
  EXPECT_EQ(kernel->depends(), 1u);
  const std::vector<std::string> before = log.take();
  EXPECT_EQ(before.front(), "create config=m");
  kernel.reset();
  // Releasing the kernel, the only holder left, runs destroy with state "m" and unloads the
  // library.
  EXPECT_EQ(log.take(), std::vector<std::string>{"destroy state=m"});
  EXPECT_FALSE(is_mapped(path));
}

}  // namespace
}  // namespace tarvex::policy
