// haldrin_bench: times real copy runs against GNU cp on trees built for the purpose.
// See bench/README.md for what each output line means.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fixture.h"
#include "HaldrinRun.h"
#include "MainWindow.h"
#include "Process.h"
#include "TreeCompare.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit codes: a target missed is a finding and still exits 0.
constexpr int kExitSetup = 1;
constexpr int kExitCopyFailed = 2;
constexpr int kExitWrongCopy = 3;

struct BenchError : std::runtime_error {
    BenchError(int exitCode, const std::string& what)
        : std::runtime_error(what), exitCode(exitCode) {}
    int exitCode;
};

struct Sizes {
    std::size_t smallFiles;
    std::size_t wideFiles;
    std::size_t bigFiles;
    std::size_t bigBytes;
    int rounds;
    std::vector<std::size_t> scaleFiles;
};

constexpr std::size_t kMiB = 1024 * 1024;
const Sizes kFull{20'000, 10'000, 4, 256 * kMiB, 5, {2'000, 20'000, 200'000}};
const Sizes kSmoke{200, 300, 4, 1 * kMiB, 1, {20, 200, 2'000}};

struct Options {
    bool smoke = false;
    bool scale = false;
    int rounds = 0;  // 0: the size's own
    engine::CopyOptions copy;
    fs::path base;
};

void Progress(const std::string& line) { std::cerr << "haldrin_bench: " << line << std::endl; }

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder for every fixture and destination, removed at the end, so that all of them
// lie on one file system.
class WorkFolder {
  public:
    explicit WorkFolder(const fs::path& base) {
        std::string pattern = (base / "haldrin-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw BenchError(kExitSetup, "cannot create a folder under " + base.string() + ": " +
                                             std::strerror(errno));
        }
        root_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// A source laid out as the program finds it: an application folder whose only subfolder is
// the source.
struct Fixture {
    fs::path folder;  // holds everything of this fixture, destinations too
    fs::path app;
    fs::path source;
    std::size_t topLevelItems = 0;  // the log lines a run writes
};

Fixture MakeFixture(const fs::path& root, const std::string& name,
                    const std::function<void(const fs::path&)>& build) {
    Fixture f;
    f.folder = root / name;
    f.app = f.folder / "app";
    f.source = f.app / "handout";
    fs::create_directories(f.source);
    build(f.source);
    for (const auto& entry : fs::directory_iterator(f.source)) {
        (void)entry;
        ++f.topLevelItems;
    }
    SyncFileSystem(f.folder);  // the fixture's write-back is nobody's cost
    return f;
}

// One destination of a fixture and the state every timed run starts from.
struct Workload {
    std::string name;
    const Fixture* fixture;
    fs::path dest;
    bool prefilled;  // starts as a copy of the source, with the source's modes and times
    engine::CopyOptions copy;
};

Workload MakeWorkload(std::string name, const Fixture& fixture, bool prefilled,
                      const Options& options) {
    return {name, &fixture, fixture.folder / ("dest-" + name), prefilled, options.copy};
}

std::vector<std::string> CpCommand(const Workload& w) {
    return {"cp", "-R", "--preserve=mode,timestamps", w.fixture->source.string() + "/.",
            w.dest.string() + "/"};
}

// Untimed: the destination in its starting state, with nothing left to write back.
void PrepareDestination(const Workload& w) {
    std::error_code ec;
    fs::remove_all(w.dest, ec);
    if (ec) throw BenchError(kExitSetup, "cannot remove " + w.dest.string() + ": " + ec.message());
    fs::create_directory(w.dest);
    if (w.prefilled) {
        const ChildResult cp = RunProgram(CpCommand(w));
        if (!cp.succeeded()) {
            throw BenchError(kExitSetup,
                             "cp could not fill " + w.dest.string() + ": " + cp.describe());
        }
    }
    SyncFileSystem(w.dest);
}

double TimeCp(const Workload& w) {
    const auto start = Clock::now();
    const ChildResult cp = RunProgram(CpCommand(w));
    SyncFileSystem(w.dest);
    const double seconds = SecondsSince(start);
    if (!cp.succeeded()) {
        throw BenchError(kExitSetup, w.name + ": cp failed (" + cp.describe() + ")");
    }
    return seconds;
}

// Times one copy run; a failed run ends the bench.
double TimeRun(const Workload& w, const std::function<RunOutcome()>& run) {
    const auto start = Clock::now();
    const RunOutcome outcome = run();
    const double seconds = SecondsSince(start);
    if (!outcome.succeeded) {
        throw BenchError(kExitCopyFailed, w.name + ": the copy run failed: " + outcome.message +
                                              "\n" + outcome.diagnostics);
    }
    return seconds;
}

double TimeHaldrin(const Workload& w, core::Log& log) {
    return TimeRun(
        w, [&] { return RunHaldrin(w.fixture->app.string(), w.dest.string(), log, w.copy); });
}

double TimePress(const Workload& w, MainWindow& window) {
    window.ClearLog();
    return TimeRun(w, [&] { return window.Press(w.dest.string()); });
}

std::size_t LinesOf(const core::MemoryLog& log) {
    const std::string& text = log.Text();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void VerifyCopy(const Workload& w) {
    if (auto difference = FirstDifference(w.fixture->source, w.dest)) {
        throw BenchError(kExitWrongCopy,
                         w.name + ": the destination differs from the source: " + *difference);
    }
}

void VerifyLog(const Workload& w, std::size_t lines) {
    if (lines != w.fixture->topLevelItems) {
        throw BenchError(kExitWrongCopy,
                         w.name + ": the log holds " + std::to_string(lines) + " lines for " +
                             std::to_string(w.fixture->topLevelItems) + " top-level items");
    }
}

struct Contender {
    Contender(std::string name, std::function<double()> run, bool haldrin = false,
              std::function<std::size_t()> logLines = {})
        : name(std::move(name)),
          run(std::move(run)),
          haldrin(haldrin),
          logLines(std::move(logLines)) {}

    std::string name;
    std::function<double()> run;            // one timed run onto the prepared destination
    bool haldrin;                           // checked once: the destination equals the source
    std::function<std::size_t()> logLines;  // checked once: one line per top-level item
};

// One untimed round to warm the page cache (checking each haldrin run's result), then
// `rounds` timed rounds, the order of the contenders turned by one each round so that none
// always runs first. Gives each contender's median.
std::map<std::string, double> Measure(const Workload& w, const std::vector<Contender>& contenders,
                                      int rounds) {
    Progress(w.name + ": warm-up round");
    for (const auto& c : contenders) {
        PrepareDestination(w);
        c.run();
        if (c.haldrin) VerifyCopy(w);
        if (c.logLines) VerifyLog(w, c.logLines());
    }
    std::map<std::string, std::vector<double>> times;
    for (int r = 0; r < rounds; ++r) {
        Progress(w.name + ": round " + std::to_string(r + 1) + " of " + std::to_string(rounds));
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            const Contender& c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
            PrepareDestination(w);
            times[c.name].push_back(c.run());
        }
    }
    std::map<std::string, double> medians;
    std::string spread;
    for (auto& [name, values] : times) {
        medians[name] = Median(values);
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        spread += "  " + name + " " + Fixed(*low, 3) + ".." + Fixed(*high, 3) + " s";
    }
    Progress(w.name + ": fastest..slowest round:" + spread);
    return medians;
}

double ReportAgainstCp(const std::string& name, double haldrin, double cp) {
    const double ratio = haldrin / cp;
    std::cout << name << ": haldrin " << Fixed(haldrin, 3) << " s  cp " << Fixed(cp, 3)
              << " s  ratio " << Fixed(ratio, 2) << std::endl;
    return ratio;
}

// haldrin, with an in-memory log, against cp: reports the line and gives the ratio.
double CompareWithCp(const Workload& w, int rounds) {
    core::MemoryLog log;
    auto t = Measure(
        w,
        {{"haldrin", [&] { return TimeHaldrin(w, log); }, true, [&] { return LinesOf(log); }},
         {"cp", [&] { return TimeCp(w); }}},
        rounds);
    return ReportAgainstCp(w.name, t["haldrin"], t["cp"]);
}

// The peak memory of one copy run of `w`, in a process of its own.
double PeakRssMiB(const Workload& w) {
    PrepareDestination(w);
    const ChildResult child = RunProgram({SelfPath().string(), "--one-run", w.fixture->app.string(),
                                          w.dest.string(), std::to_string(w.copy.threads)});
    if (!child.succeeded()) {
        throw BenchError(kExitCopyFailed, w.name + ": the copy run for the memory figure failed (" +
                                              child.describe() + ")");
    }
    VerifyCopy(w);
    return static_cast<double>(child.maxRssKiB) / 1024.0;
}

void RemoveFixture(const Fixture& f) {
    std::error_code ec;
    fs::remove_all(f.folder, ec);
}

int RunAll(const Options& options, const Sizes& sizes, Windows* windows) {
    const WorkFolder work(options.base);
    const int rounds = options.rounds > 0 ? options.rounds : sizes.rounds;
    Progress("fixtures and destinations in " + work.root().string());
    std::vector<double> worst;

    Progress("building the small tree: " + std::to_string(sizes.smallFiles) + " files");
    const Fixture small = MakeFixture(work.root(), "small", [&](const fs::path& p) {
        BuildTree(p, NestedTree(sizes.smallFiles), 1);
    });
    const Workload smallRun = MakeWorkload("small", small, false, options);
    worst.push_back(CompareWithCp(smallRun, rounds) / 0.6);
    const double peakMiB = PeakRssMiB(smallRun);
    worst.push_back(CompareWithCp(MakeWorkload("again", small, true, options), rounds) / 0.6);
    RemoveFixture(small);

    Progress("building the big files: " + std::to_string(sizes.bigFiles) + " of " +
             std::to_string(sizes.bigBytes / kMiB) + " MiB");
    const Fixture big = MakeFixture(work.root(), "big", [&](const fs::path& p) {
        BuildBigFiles(p, sizes.bigFiles, sizes.bigBytes, 2);
    });
    worst.push_back(CompareWithCp(MakeWorkload("big", big, false, options), rounds) / 1.05);
    RemoveFixture(big);

    Progress("building the wide tree: " + std::to_string(sizes.wideFiles) + " files");
    const Fixture wide = MakeFixture(work.root(), "wide", [&](const fs::path& p) {
        BuildTree(p, FlatTree(sizes.wideFiles), 3);
    });
    {
        const Workload w = MakeWorkload("wide", wide, false, options);
        const std::unique_ptr<MainWindow> window =
            windows ? windows->Open(wide.app.string(), options.copy) : nullptr;
        DiscardingLogBox discard;
        core::MemoryLog memoryLog;
        std::vector<Contender> contenders{{"cp", [&] { return TimeCp(w); }}};
        if (window) {
            contenders.push_back({"haldrin", [&] { return TimePress(w, *window); }, true,
                                  [&] { return window->LogLines(); }});
            contenders.push_back({"without", [&] { return TimeHaldrin(w, discard); }, true});
        } else {
            contenders.push_back({"haldrin", [&] { return TimeHaldrin(w, memoryLog); }, true,
                                  [&] { return LinesOf(memoryLog); }});
        }
        auto t = Measure(w, contenders, rounds);
        ReportAgainstCp("wide", t["haldrin"], t["cp"]);
        if (window) {
            const double ratio = t["haldrin"] / t["without"];
            std::cout << "wide-log: with-box " << Fixed(t["haldrin"], 3) << " s  without "
                      << Fixed(t["without"], 3) << " s  ratio " << Fixed(ratio, 2) << std::endl;
            worst.push_back(ratio / 1.1);
        } else {
            std::cout << "wide-log: skipped (built without the windows, so there is no real log "
                         "box; wide's haldrin used an in-memory log)"
                      << std::endl;
        }
    }
    RemoveFixture(wide);

    std::cout << "peak-rss: " << Fixed(peakMiB, 0) << " MiB" << std::endl;
    worst.push_back(peakMiB / 64);
    std::cout << "worst: " << Fixed(*std::max_element(worst.begin(), worst.end()), 2) << std::endl;
    return 0;
}

int RunScale(const Options& options, const Sizes& sizes) {
    const WorkFolder work(options.base);
    core::MemoryLog log;
    std::vector<std::pair<std::size_t, double>> results;
    for (const std::size_t files : sizes.scaleFiles) {
        Progress("building the small tree: " + std::to_string(files) + " files");
        const Fixture f =
            MakeFixture(work.root(), "scale-" + std::to_string(files),
                        [&](const fs::path& p) { BuildTree(p, NestedTree(files), 1); });
        const Workload w = MakeWorkload("scale", f, false, options);
        PrepareDestination(w);
        const double seconds = TimeHaldrin(w, log);
        VerifyCopy(w);
        VerifyLog(w, LinesOf(log));
        RemoveFixture(f);
        results.emplace_back(files, seconds);
        std::cout << "scale: " << files << " files  haldrin " << Fixed(seconds, 3) << " s  "
                  << Fixed(static_cast<double>(files) / seconds, 0) << " files/s" << std::endl;
    }
    // Linear: each step's time grows by at most 1.3 times its growth in files (the small end
    // is dominated by fixed costs, so a step may well grow less).
    bool linear = true;
    std::string steps;
    for (std::size_t i = 1; i < results.size(); ++i) {
        const double files = static_cast<double>(results[i].first) / results[i - 1].first;
        const double time = results[i].second / results[i - 1].second;
        linear = linear && time <= 1.3 * files;
        if (i > 1) steps += ", ";
        steps += "x";
        steps += Fixed(files, 0);
        steps += " files: x";
        steps += Fixed(time, 2);
        steps += " time";
    }
    std::cout << "scale: " << (linear ? "linear" : "NOT linear") << " (" << steps << ")"
              << std::endl;
    return 0;
}

// One copy run in a process of its own, for the memory figure.
int RunOnce(const std::string& app, const std::string& dest, unsigned threads) {
    core::MemoryLog log;
    engine::CopyOptions copy;
    copy.threads = threads;
    const RunOutcome outcome = RunHaldrin(app, dest, log, copy);
    if (outcome.succeeded) return 0;
    std::cerr << outcome.message << "\n" << outcome.diagnostics;
    return kExitCopyFailed;
}

void Usage() {
    std::cerr
        << "usage: haldrin_bench [--smoke] [--scale] [--rounds N] [--threads N] [--dir FOLDER]\n"
           "  --smoke       tiny sizes, one round: proves the bench works, times nothing\n"
           "  --scale       the small tree at three sizes, one haldrin run each\n"
           "  --rounds N    timed rounds per workload (default 5, smoke 1)\n"
           "  --threads N   the engine's worker threads (default: its own choice)\n"
           "  --dir FOLDER  where fixtures go (default $TMPDIR, else /var/tmp)\n";
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--one-run") {
        return RunOnce(args[1], args[2], static_cast<unsigned>(std::stoul(args[3])));
    }

    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.base = tmp && *tmp ? tmp : "/var/tmp";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--smoke") {
            options.smoke = true;
        } else if (args[i] == "--scale") {
            options.scale = true;
        } else if (args[i] == "--rounds" && i + 1 < args.size()) {
            options.rounds = std::atoi(args[++i].c_str());
        } else if (args[i] == "--threads" && i + 1 < args.size()) {
            options.copy.threads = static_cast<unsigned>(std::stoul(args[++i]));
        } else if (args[i] == "--dir" && i + 1 < args.size()) {
            options.base = args[++i];
        } else {
            Usage();
            return kExitSetup;
        }
    }
    const Sizes& sizes = options.smoke ? kSmoke : kFull;
    if (options.scale) return RunScale(options, sizes);

    const std::unique_ptr<Windows> windows = StartWindows(argc, argv);
    if (!windows) Progress("built without the windows: wide-log with-box is skipped");
    return RunAll(options, sizes, windows.get());
}

}  // namespace
}  // namespace haldrin::bench

int main(int argc, char** argv) {
    try {
        return haldrin::bench::Main(argc, argv);
    } catch (const haldrin::bench::BenchError& e) {
        std::cerr << "haldrin_bench: " << e.what() << std::endl;
        return e.exitCode;
    } catch (const std::exception& e) {
        std::cerr << "haldrin_bench: " << e.what() << std::endl;
        return haldrin::bench::kExitSetup;
    }
}
