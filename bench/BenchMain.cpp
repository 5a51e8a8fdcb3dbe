// haldrin_bench: times real copy runs against GNU cp, the other tools a user might pick (rsync,
// rclone) and a floor that keeps no promise, on trees built for the purpose.
// See bench/README.md for what each output line means.

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "Floor.h"
#include "HaldrinRun.h"
#include "MainWindow.h"
#include "Peers.h"
#include "Process.h"
#include "TreeState.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::DiskHolds;
using testing::DiskHoldsByName;
using testing::FirstDifference;

// Exit codes: a target missed is a finding and still exits 0.
constexpr int kExitSetup = 1;
constexpr int kExitCopyFailed = 2;
constexpr int kExitWrongCopy = 3;

struct BenchError : std::runtime_error {
    BenchError(int code, const std::string& what) : std::runtime_error(what), exitCode(code) {}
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
const Sizes kFull{20'000, 10'000, 4, 256 * kMiB, 5, {2'000, 20'000, 200'000, 1'000'000}};
const Sizes kSmoke{200, 300, 4, 1 * kMiB, 1, {20, 200, 2'000}};

struct Options {
    bool smoke = false;
    bool scale = false;
    int rounds = 0;  // 0: the size's own
    engine::CopyOptions copy;
    fs::path base;
    fs::path dest;                   // where destinations go, when not beside the fixtures
    DiskHolds holds;                 // what the destinations' disk can hold
    std::vector<std::string> peers;  // the peers found on PATH, timed beside cp
    unsigned floorThreads = 1;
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

// The work folders that exist, so that Ctrl-C (SIGINT) or SIGTERM removes them too.
struct LiveFolders {
    std::mutex mutex;
    std::vector<fs::path> folders;
};
LiveFolders& Live() {
    static LiveFolders live;
    return live;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one that removes the work
// folders and ends the bench as the signal would have (the children, cp and the runs of its
// own, get the default handling back).
void RemoveWorkFoldersOnSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        Progress("stopped by a signal: removing the work folders");
        std::lock_guard lock(Live().mutex);
        for (const auto& folder : Live().folders) {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
        ::_exit(128 + signal);
    }).detach();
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
        std::lock_guard lock(Live().mutex);
        Live().folders.push_back(root_);
    }
    ~WorkFolder() {
        std::lock_guard lock(Live().mutex);
        std::error_code ec;
        fs::remove_all(root_, ec);
        std::erase(Live().folders, root_);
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
    fs::path folder;      // holds the fixture's source
    fs::path destFolder;  // holds its destinations: `folder` itself, or one on the disk tested
    fs::path app;
    fs::path source;
    std::size_t topLevelItems = 0;  // the log lines a run writes
};

Fixture MakeFixture(const fs::path& root, const fs::path& destRoot, const std::string& name,
                    const std::function<void(const fs::path&)>& build) {
    Fixture f;
    f.folder = root / name;
    f.destFolder = destRoot / name;
    f.app = f.folder / "app";
    f.source = f.app / "handout";
    fs::create_directories(f.source);
    fs::create_directories(f.destFolder);
    build(f.source);
    for (const auto& entry : fs::directory_iterator(f.source)) {
        (void)entry;
        ++f.topLevelItems;
    }
    SyncFileSystem(f.folder);  // the fixture's write-back is nobody's cost
    SyncFileSystem(f.destFolder);
    return f;
}

// One destination of a fixture and the state every timed run starts from.
struct Workload {
    std::string name;
    const Fixture* fixture;
    fs::path dest;
    bool prefilled;  // starts as a copy of the source, with the source's modes and times
    engine::CopyOptions copy;
    DiskHolds holds;
    fs::path cpErrors;  // where cp's standard error goes
};

Workload MakeWorkload(const std::string& name, const Fixture& fixture, bool prefilled,
                      const Options& options) {
    return {name,         &fixture,      fixture.destFolder / ("dest-" + name), prefilled,
            options.copy, options.holds, fixture.folder / ("cp-errors-" + name)};
}

// cp's own verdict. Onto a disk that keeps no permission bits cp may say that it could not
// keep them and exit 1; that alone is no failure (the copy is compared like haldrin's), any
// other complaint is.
std::optional<std::string> CpFailure(const Workload& w, const ChildResult& cp) {
    std::ifstream in(w.cpErrors);
    std::string line, first;
    bool otherComplaint = false;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        if (lines++ == 0) first = line;
        const bool aboutModes =
            !w.holds.modes && line.rfind("cp: preserving permissions for ", 0) == 0;
        if (!aboutModes) {
            otherComplaint = true;
            first = line;
            break;
        }
    }
    if (cp.succeeded() && !otherComplaint) return std::nullopt;
    if (!cp.succeeded() && WIFEXITED(cp.status) && WEXITSTATUS(cp.status) == 1 && lines > 0 &&
        !otherComplaint) {
        return std::nullopt;
    }
    return cp.describe() + (first.empty() ? "" : ": " + first);
}

ChildResult RunCp(const Workload& w) {
    return RunProgram(CpCommand(w.fixture->source, w.dest), w.cpErrors);
}

// Untimed: the destination in its starting state, with nothing left to write back.
void PrepareDestination(const Workload& w) {
    std::error_code ec;
    fs::remove_all(w.dest, ec);
    if (ec) throw BenchError(kExitSetup, "cannot remove " + w.dest.string() + ": " + ec.message());
    fs::create_directory(w.dest);
    if (w.prefilled) {
        const ChildResult cp = RunCp(w);
        if (auto failure = CpFailure(w, cp)) {
            throw BenchError(kExitSetup, "cp could not fill " + w.dest.string() + ": " + *failure);
        }
    }
    SyncFileSystem(w.dest);
}

double TimeCp(const Workload& w) {
    const auto start = Clock::now();
    const ChildResult cp = RunCp(w);
    SyncFileSystem(w.dest);
    const double seconds = SecondsSince(start);
    if (auto failure = CpFailure(w, cp)) {
        throw BenchError(kExitSetup, w.name + ": cp failed (" + *failure + ")");
    }
    return seconds;
}

std::string FirstLineOf(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A peer as cp is timed: from its start to the end of the flush of the destination.
double TimePeer(const Workload& w, const std::string& peer) {
    const fs::path errors = w.fixture->folder / (peer + "-errors-" + w.name);
    const auto command = PeerCommand(peer, w.fixture->source, w.dest);
    if (!command) throw BenchError(kExitSetup, "no such peer: " + peer);
    const auto start = Clock::now();
    const ChildResult child = RunProgram(*command, errors);
    SyncFileSystem(w.dest);
    const double seconds = SecondsSince(start);
    if (!child.succeeded()) {
        throw BenchError(kExitSetup, w.name + ": " + peer + " failed (" + child.describe() + ": " +
                                         FirstLineOf(errors) + ")");
    }
    return seconds;
}

// The floor: in this process, its own flush included.
double TimeFloor(const Workload& w, const FloorOptions& floor) {
    const auto start = Clock::now();
    FloorCopy(w.fixture->source, w.dest, floor);
    return SecondsSince(start);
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

void VerifyCopy(const Workload& w, const std::string& tool) {
    if (auto difference = FirstDifference(w.fixture->source, w.dest, ComparedIn(tool, w.holds))) {
        throw BenchError(
            kExitWrongCopy,
            w.name + ": " + tool + "'s destination differs from the source: " + *difference);
    }
}

void VerifyLog(const Workload& w, std::size_t lines) {
    if (lines != w.fixture->topLevelItems) {
        throw BenchError(kExitWrongCopy,
                         w.name + ": the log holds " + std::to_string(lines) + " lines for " +
                             std::to_string(w.fixture->topLevelItems) + " top-level items");
    }
}

// A disk people carry (the removable-disk runs): what the copy's read-back after the final flush
// costs, the program's run against the same run without it, as the line NAME-read-back.
constexpr double kMostReadBackRatio = 1.35;

struct Contender {
    Contender(std::string contender, std::function<double()> timedRun,
              std::function<std::size_t()> lines = {}, std::string comparedAs = {})
        : name(std::move(contender)),
          run(std::move(timedRun)),
          logLines(std::move(lines)),
          tool(comparedAs.empty() ? name : std::move(comparedAs)) {}

    std::string name;
    std::function<double()> run;            // one timed run onto the prepared destination
    std::function<std::size_t()> logLines;  // checked once: one line per top-level item
    std::string tool;                       // whose promises its copy is compared in
};

// The floor's ways of copying, by the names Measure gives their times under: either way of
// moving bytes, each with and without starting each file's write-back early. Onto another file
// system than the source's copy_file_range only falls back to read/write, so it is left out.
struct FloorVariant {
    const char* name;
    FloorMethod method;
    bool startWriteBack;
};
constexpr FloorVariant kFloorVariants[] = {{"floor-cfr", FloorMethod::kCopyFileRange, false},
                                           {"floor-rw", FloorMethod::kReadWrite, false},
                                           {"floor-cfr-wb", FloorMethod::kCopyFileRange, true},
                                           {"floor-rw-wb", FloorMethod::kReadWrite, true}};

std::string DescribeVariant(const FloorVariant& v) {
    return std::string(FloorMethodName(v.method)) +
           (v.startWriteBack ? ", write-back started early" : "");
}

bool OnOneFileSystem(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The peers found and, with `floor`, the floor, as contenders beside haldrin and cp.
void AddOthers(std::vector<Contender>& contenders, const Workload& w, const Options& options,
               bool floor) {
    for (const std::string& peer : options.peers) {
        contenders.push_back({peer, [&w, peer] { return TimePeer(w, peer); }});
    }
    if (!floor) return;
    const bool oneFileSystem = OnOneFileSystem(w.fixture->source, w.fixture->destFolder);
    for (const FloorVariant& v : kFloorVariants) {
        if (v.method == FloorMethod::kCopyFileRange && !oneFileSystem) continue;
        contenders.push_back(
            {v.name,
             [&w, &options, v] {
                 return TimeFloor(w, {v.method, options.floorThreads, v.startWriteBack});
             },
             {},
             "floor"});
    }
}

// Haldrin's time over the floor's, taken round by round and the median of those: a round's
// two runs meet the same machine (the same write-back of other processes, which every flush of
// the shared file system waits for), while the medians of the two may come from rounds far
// apart. Nothing where either has no rounds.
std::optional<double> PairedRatio(const std::vector<double>& haldrin,
                                  const std::vector<double>& floor) {
    if (haldrin.empty() || haldrin.size() != floor.size()) return std::nullopt;
    std::vector<double> ratios;
    for (std::size_t r = 0; r < haldrin.size(); ++r) ratios.push_back(haldrin[r] / floor[r]);
    return Median(ratios);
}

// One untimed round to warm the page cache (checking each haldrin run's result), then
// `rounds` timed rounds, the order of the contenders turned by one each round so that none
// always runs first. Gives each contender's median.
std::map<std::string, double> Measure(const Workload& w, const std::vector<Contender>& contenders,
                                      int rounds) {
    Progress(w.name + ": warm-up round");
    for (const auto& c : contenders) {
        PrepareDestination(w);
        c.run();
        VerifyCopy(w, c.tool);  // cp's and the peers' too: each in what it promises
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
    // The floor is the fastest of its ways of copying.
    for (std::size_t i = 0; i < std::size(kFloorVariants); ++i) {
        const auto it = medians.find(kFloorVariants[i].name);
        if (it == medians.end()) continue;
        if (!medians.count("floor") || it->second < medians["floor"]) {
            medians["floor"] = it->second;
            medians["floor-variant"] = static_cast<double>(i);
        }
    }
    if (auto paired = PairedRatio(times["haldrin"], times["cp"])) medians["haldrin/cp"] = *paired;
    if (auto paired = PairedRatio(times["verified"], times["unverified"])) {
        medians["verified/unverified"] = *paired;
    }
    if (medians.count("floor")) {
        const auto& variant = kFloorVariants[static_cast<std::size_t>(medians["floor-variant"])];
        if (auto paired = PairedRatio(times["haldrin"], times[variant.name])) {
            medians["haldrin/floor"] = *paired;
        }
    }
    return medians;
}

double CompareReadBack(const Workload& w, int rounds) {
    Workload unverified = w;
    unverified.copy.readBack = engine::ReadBackOn::NoDisk;
    core::MemoryLog log;
    auto t = Measure(w,
                     {{"verified", [&] { return TimeHaldrin(w, log); }},
                      {"unverified", [&] { return TimeHaldrin(unverified, log); }}},
                     rounds);
    const double ratio = t["verified"] / t["unverified"];
    const double byRound = t.count("verified/unverified") ? t["verified/unverified"] : ratio;
    std::cout << w.name << "-read-back: verified " << Fixed(t["verified"], 3) << " s  unverified "
              << Fixed(t["unverified"], 3) << " s  ratio " << Fixed(ratio, 2) << "  by round "
              << Fixed(byRound, 2) << "  (target " << Fixed(kMostReadBackRatio, 2) << ")"
              << std::endl;
    return byRound;
}

// Prints haldrin's and cp's medians and their ratio, and the median of the rounds' own ratios
// ("by round"), which is what is judged: cp's time follows how fast the machine writes back at
// that moment (onto NTFS through ntfs-3g its rounds of wide took 1.5 to 7.1 s within one run while
// haldrin's took 4.3 to 5.3 s), and a round's two runs meet the same machine while the two medians
// may come from rounds far apart.
double ReportAgainstCp(const std::string& name, std::map<std::string, double>& t) {
    const double ratio = t["haldrin"] / t["cp"];
    const double byRound = t.count("haldrin/cp") ? t["haldrin/cp"] : ratio;
    std::cout << name << ": haldrin " << Fixed(t["haldrin"], 3) << " s  cp " << Fixed(t["cp"], 3)
              << " s  ratio " << Fixed(ratio, 2) << "  by round " << Fixed(byRound, 2) << std::endl;
    return byRound;
}

// Again is judged round by round: cp rewrites every file, and its time follows how fast the
// machine writes back at that moment (onto NTFS through ntfs-3g its rounds took 10 to 23 s while
// haldrin's, which writes nothing, took 2.7 to 4.9 s), so the two medians may come from rounds
// far apart. Prints the median of each round's haldrin / cp as the line again-by-round.
double AgainByRound(std::map<std::string, double>& t) {
    const double ratio = t.count("haldrin/cp") ? t["haldrin/cp"] : t["haldrin"] / t["cp"];
    std::cout << "again-by-round: haldrin/cp " << Fixed(ratio, 2) << std::endl;
    return ratio;
}

// Haldrin / the floor as judged: round by round where the rounds pair them, else the medians'.
double HaldrinOverFloor(std::map<std::string, double>& t) {
    return t.count("haldrin/floor") ? t["haldrin/floor"] : t["haldrin"] / t["floor"];
}

// The peers' and the floor's medians, each as a ratio to cp's, and haldrin's to the floor's.
void ReportOthers(const std::string& name, std::map<std::string, double>& t,
                  const Options& options) {
    std::vector<std::string> items;
    for (const std::string& peer : options.peers) {
        items.push_back(peer + " " + Fixed(t[peer], 3) + " s  ratio " +
                        Fixed(t[peer] / t["cp"], 2));
    }
    if (t.count("floor")) {
        const FloorVariant& v = kFloorVariants[static_cast<std::size_t>(t["floor-variant"])];
        items.push_back("floor " + Fixed(t["floor"], 3) + " s  ratio " +
                        Fixed(t["floor"] / t["cp"], 2) + " (" + DescribeVariant(v) +
                        ")  haldrin/floor " + Fixed(HaldrinOverFloor(t), 2));
    }
    if (items.empty()) return;
    std::string line = name + "-peers: " + items.front();
    for (std::size_t i = 1; i < items.size(); ++i) line += "  " + items[i];
    std::cout << line << std::endl;
}

// haldrin, with an in-memory log, against cp, the peers and (with `floor`) the floor: reports
// the lines and gives the medians.
std::map<std::string, double> CompareWithCp(const Workload& w, int rounds, const Options& options,
                                            bool floor) {
    core::MemoryLog log;
    std::vector<Contender> contenders{
        {"haldrin", [&] { return TimeHaldrin(w, log); }, [&] { return LinesOf(log); }},
        {"cp", [&] { return TimeCp(w); }}};
    AddOthers(contenders, w, options, floor);
    auto t = Measure(w, contenders, rounds);
    t["judged"] = ReportAgainstCp(w.name, t);
    ReportOthers(w.name, t, options);
    return t;
}

std::vector<std::string> OneRunCommand(const Workload& w) {
    return {SelfPath().string(),
            "--one-run",
            w.fixture->app.string(),
            w.dest.string(),
            std::to_string(w.copy.threads),
            w.copy.namedTemporaries ? "named" : "nameless"};
}

// The peak memory that a copy run in a process of its own reported (`--one-run`), in MiB.
double PeakOfReport(const fs::path& report, const std::string& name) {
    double seconds = 0;
    std::size_t lines = 0;
    long peakKiB = 0;
    std::ifstream(report) >> seconds >> lines >> peakKiB;
    if (peakKiB <= 0) throw BenchError(kExitSetup, name + ": the copy run reported no peak memory");
    return static_cast<double>(peakKiB) / 1024.0;
}

// The peak memory of one copy run of `w`, in a process of its own.
double PeakRssMiB(const Workload& w) {
    PrepareDestination(w);
    const ChildResult child = RunProgram(OneRunCommand(w), {}, w.fixture->folder / "run-report");
    if (!child.succeeded()) {
        throw BenchError(kExitCopyFailed, w.name + ": the copy run for the memory figure failed (" +
                                              child.describe() + ")");
    }
    VerifyCopy(w, "haldrin");
    return PeakOfReport(w.fixture->folder / "run-report", w.name);
}

void RemoveFixture(const Fixture& f) {
    std::error_code ec;
    fs::remove_all(f.folder, ec);
    fs::remove_all(f.destFolder, ec);
}

// The CPUs this process may run on (`taskset -c 0,1 bench/run` gives two).
unsigned UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// The ratios a run is judged by. Onto the machine's own disk the program must beat cp clearly
// where it can work in parallel, less so with only two CPUs to work on; onto a FUSE disk,
// where one daemon does the work of every writer, it must be no slower than cp anywhere and
// clearly faster on many small files. Onto the own disk it must also stay near the floor on
// small files and run ahead of every peer (with two CPUs as well: measured, it does).
struct Targets {
    std::string name;                // what the targets are for
    double small, again, big, wide;  // haldrin / cp; 0: no target
    double wideLog = 1.1;            // with the log box / without
    double peakMiB = 64;
    double floor = 0;  // haldrin / the floor, on small and wide; 0: no target
    double peers = 0;  // haldrin / each peer, on small, big and wide; 0: no target
};

Targets TargetsFor(const DiskHolds& holds, unsigned cpus) {
    if (std::string(holds.name) != "local") {
        // An unchanged run there writes nothing, as onto the machine's own disk.
        return {std::string(holds.name) + " through FUSE", 0.8, 0.3, 1.0, 1.0};
    }
    if (cpus <= 2) {
        return {"own disk, " + std::to_string(cpus) + " CPUs", 0.6, 0, 0.9, 0.7, 1.1, 64, 1.3, 1.0};
    }
    return {"own disk, " + std::to_string(cpus) + " CPUs", 0.45, 0.1, 0.9, 0.7, 1.1, 64, 1.3, 1.0};
}

std::string TargetsLine(const Targets& t) {
    std::string line = "targets (" + t.name + "):";
    const auto add = [&line](const char* name, double value, int decimals) {
        if (value > 0) line += std::string("  ") + name + " " + Fixed(value, decimals);
    };
    add("small", t.small, 2);
    add("again", t.again, 2);
    add("big", t.big, 2);
    add("wide", t.wide, 2);
    add("wide-log", t.wideLog, 2);
    add("peak-rss", t.peakMiB, 0);
    if (t.floor > 0) line += "  floor " + Fixed(t.floor, 2) + " (small, wide)";
    if (t.peers > 0) line += "  peers " + Fixed(t.peers, 2) + " (small, big, wide)";
    return line;
}

// The peers this run times, and those it cannot for want of the program.
std::string PeersLine(const Options& options) {
    std::string line = "peers:";
    for (const std::string& peer : PeerNames()) {
        const bool found =
            std::find(options.peers.begin(), options.peers.end(), peer) != options.peers.end();
        line += (line == "peers:" ? " " : "  ") + peer + (found ? "" : " skipped: no " + peer);
    }
    line += "  floor " + std::to_string(options.floorThreads) + " threads";
    return line;
}

// The number of files of the wide-again tree: all in one folder, where exFAT through FUSE walks
// the folder's entries for each name.
std::size_t WideAgainFiles(const Sizes& sizes) { return sizes.wideFiles * 2; }

// Onto exFAT: a haldrin run into an empty folder, then an unchanged one over its copy, each round
// from an empty destination. Reports the medians and gives the second run's over the first's.
double CompareRerunWithFirst(const Fixture& fixture, const Options& options, int rounds) {
    const Workload w = MakeWorkload("wide-again", fixture, false, options);
    core::MemoryLog log;
    std::vector<double> first, second;
    for (int r = 0; r <= rounds; ++r) {  // round 0 warms the page cache and is checked
        Progress(w.name + ": round " + std::to_string(r) + " of " + std::to_string(rounds));
        PrepareDestination(w);
        const double one = TimeHaldrin(w, log);
        SyncFileSystem(w.dest);
        const double two = TimeHaldrin(w, log);
        if (r == 0) {
            VerifyCopy(w, "haldrin");
            continue;
        }
        first.push_back(one);
        second.push_back(two);
    }
    const double ratio = Median(second) / Median(first);
    std::cout << w.name << ": first " << Fixed(Median(first), 3) << " s  again "
              << Fixed(Median(second), 3) << " s  ratio " << Fixed(ratio, 2) << std::endl;
    return ratio;
}

int RunAll(const Options& options, const Sizes& sizes, Windows* windows) {
    const WorkFolder work(options.base);
    std::optional<WorkFolder> onDisk;
    if (!options.dest.empty()) onDisk.emplace(options.dest);
    const fs::path& destRoot = onDisk ? onDisk->root() : work.root();
    const int rounds = options.rounds > 0 ? options.rounds : sizes.rounds;
    Progress("fixtures in " + work.root().string() + ", destinations in " + destRoot.string() +
             " (" + options.holds.name + ")");
    const Targets targets = TargetsFor(options.holds, UsableCpus());
    std::cout << TargetsLine(targets) << std::endl;
    std::cout << PeersLine(options) << std::endl;
    // Each judged figure over its target, and which figure it is.
    std::vector<std::pair<double, std::string>> judged;
    const auto judge = [&](double ratio, double target, const std::string& what) {
        if (target > 0) judged.emplace_back(ratio / target, what);
    };
    // haldrin against the floor (where `floor`) and against every peer found.
    const auto judgeOthers = [&](std::map<std::string, double>& t, const std::string& what,
                                 bool floor) {
        if (floor && t.count("floor")) judge(HaldrinOverFloor(t), targets.floor, what + "-floor");
        for (const std::string& peer : options.peers) {
            judge(t["haldrin"] / t[peer], targets.peers, what + "-" + peer);
        }
    };

    Progress("building the small tree: " + std::to_string(sizes.smallFiles) + " files");
    const Fixture small = MakeFixture(work.root(), destRoot, "small", [&](const fs::path& p) {
        BuildTree(p, NestedTree(sizes.smallFiles), 1);
    });
    const Workload smallRun = MakeWorkload("small", small, false, options);
    auto t = CompareWithCp(smallRun, rounds, options, true);
    judge(t["judged"], targets.small, "small");
    judgeOthers(t, "small", true);
    const bool carried = std::string(options.holds.name) != "local";
    if (carried) judge(CompareReadBack(smallRun, rounds), kMostReadBackRatio, "small-read-back");
    const double peakMiB = PeakRssMiB(smallRun);
    // rsync compares only sizes and times, haldrin the contents: reported, not judged.
    t = CompareWithCp(MakeWorkload("again", small, true, options), rounds, options, false);
    judge(AgainByRound(t), targets.again, "again");
    RemoveFixture(small);

    Progress("building the big files: " + std::to_string(sizes.bigFiles) + " of " +
             std::to_string(sizes.bigBytes / kMiB) + " MiB");
    const Fixture big = MakeFixture(work.root(), destRoot, "big", [&](const fs::path& p) {
        BuildBigFiles(p, sizes.bigFiles, sizes.bigBytes, 2);
    });
    t = CompareWithCp(MakeWorkload("big", big, false, options), rounds, options, true);
    judge(t["judged"], targets.big, "big");
    judgeOthers(t, "big", false);
    if (carried) {
        judge(CompareReadBack(MakeWorkload("big", big, false, options), rounds), kMostReadBackRatio,
              "big-read-back");
    }
    RemoveFixture(big);

    Progress("building the wide tree: " + std::to_string(sizes.wideFiles) + " files");
    const Fixture wide = MakeFixture(work.root(), destRoot, "wide", [&](const fs::path& p) {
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
            contenders.push_back({"haldrin", [&] { return TimePress(w, *window); },
                                  [&] { return window->LogLines(); }});
            contenders.push_back({"without", [&] { return TimeHaldrin(w, discard); }});
        } else {
            contenders.push_back({"haldrin", [&] { return TimeHaldrin(w, memoryLog); },
                                  [&] { return LinesOf(memoryLog); }});
        }
        AddOthers(contenders, w, options, true);
        t = Measure(w, contenders, rounds);
        judge(ReportAgainstCp("wide", t), targets.wide, "wide");
        ReportOthers("wide", t, options);
        judgeOthers(t, "wide", true);
        if (window) {
            const double ratio = t["haldrin"] / t["without"];
            std::cout << "wide-log: with-box " << Fixed(t["haldrin"], 3) << " s  without "
                      << Fixed(t["without"], 3) << " s  ratio " << Fixed(ratio, 2) << std::endl;
            judge(ratio, targets.wideLog, "wide-log");
        } else {
            std::cout << "wide-log: skipped (built without the windows, so there is no real log "
                         "box; wide's haldrin used an in-memory log)"
                      << std::endl;
        }
    }
    RemoveFixture(wide);

    if (std::string(options.holds.name) == "exfat") {
        Progress("building the wide-again tree: " + std::to_string(WideAgainFiles(sizes)) +
                 " files");
        const Fixture wideAgain = MakeFixture(
            work.root(), destRoot, "wide-again",
            [&](const fs::path& p) { BuildTree(p, FlatTree(WideAgainFiles(sizes)), 4); });
        judge(CompareRerunWithFirst(wideAgain, options, rounds), 1.0, "wide-again");
        RemoveFixture(wideAgain);
    }

    std::cout << "peak-rss: " << Fixed(peakMiB, 0) << " MiB" << std::endl;
    judge(peakMiB, targets.peakMiB, "peak-rss");
    const auto worst = std::max_element(judged.begin(), judged.end());
    std::cout << "worst: " << Fixed(worst->first, 2) << " (" << worst->second << ")" << std::endl;
    return 0;
}

// The small tree at growing sizes, one haldrin run each in a process of its own: its time (as
// the run measures it, so that starting the process does not count) and its peak memory.
int RunScale(const Options& options, const Sizes& sizes) {
    const WorkFolder work(options.base);
    constexpr double kMostMiB = 256;
    struct Result {
        std::size_t files;
        double seconds;
        double peakMiB;
    };
    std::vector<Result> results;
    for (const std::size_t files : sizes.scaleFiles) {
        Progress("building the small tree: " + std::to_string(files) + " files");
        const Fixture f =
            MakeFixture(work.root(), work.root(), "scale-" + std::to_string(files),
                        [&](const fs::path& p) { BuildTree(p, NestedTree(files), 1); });
        const Workload w = MakeWorkload("scale", f, false, options);
        PrepareDestination(w);
        Progress("copying " + std::to_string(files) + " files");
        const fs::path report = f.folder / "run-report";
        const ChildResult child = RunProgram(OneRunCommand(w), {}, report);
        if (!child.succeeded()) {
            throw BenchError(kExitCopyFailed, "scale: the copy run of " + std::to_string(files) +
                                                  " files failed (" + child.describe() + ")");
        }
        double seconds = 0;
        std::size_t lines = 0;
        std::ifstream(report) >> seconds >> lines;
        if (seconds <= 0) throw BenchError(kExitSetup, "scale: the copy run reported no time");
        Progress("comparing the copy with the source");
        VerifyCopy(w, "haldrin");
        VerifyLog(w, lines);
        RemoveFixture(f);
        const double peakMiB = PeakOfReport(report, "scale");
        results.push_back({files, seconds, peakMiB});
        std::cout << "scale: " << files << " files  haldrin " << Fixed(seconds, 3) << " s  "
                  << Fixed(static_cast<double>(files) / seconds, 0) << " files/s  peak "
                  << Fixed(peakMiB, 0) << " MiB" << std::endl;
    }
    // Linear: each step's time grows by at most 1.3 times its growth in files (the small end
    // is dominated by fixed costs, so a step may well grow less).
    bool linear = true;
    bool withinMemory = true;
    std::string steps;
    for (std::size_t i = 0; i < results.size(); ++i) {
        withinMemory = withinMemory && results[i].peakMiB <= kMostMiB;
        if (i == 0) continue;
        const double files =
            static_cast<double>(results[i].files) / static_cast<double>(results[i - 1].files);
        const double time = results[i].seconds / results[i - 1].seconds;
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
    double peak = 0;
    for (const Result& r : results) peak = std::max(peak, r.peakMiB);
    std::cout << "scale: peak memory " << Fixed(peak, 0) << " MiB, "
              << (withinMemory ? "within" : "ABOVE") << " " << Fixed(kMostMiB, 0) << " MiB"
              << std::endl;
    return 0;
}

// One copy run in a process of its own, for the memory figure: prints the seconds it took and
// the lines of its log.
// This process's own peak resident memory since it started (VmHWM), or 0. The child's rusage
// cannot give it: posix_spawn runs the child in the parent's memory until it starts the program,
// so its ru_maxrss is at least the bench's own resident memory at that moment.
long OwnPeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

int RunOnce(const std::string& app, const std::string& dest, const engine::CopyOptions& copy) {
    core::MemoryLog log;
    const auto start = Clock::now();
    const RunOutcome outcome = RunHaldrin(app, dest, log, copy);
    const double seconds = SecondsSince(start);
    if (outcome.succeeded) {
        std::cout << Fixed(seconds, 6) << " " << LinesOf(log) << " " << OwnPeakKiB() << std::endl;
        return 0;
    }
    std::cerr << outcome.message << "\n" << outcome.diagnostics;
    return kExitCopyFailed;
}

// One floor copy in a process of its own, for timing it beside one haldrin run (--one-run):
// prints the seconds it took, its flush included.
int RunFloorOnce(const std::string& source, const std::string& dest, const std::string& way,
                 unsigned threads) {
    FloorOptions floor;
    floor.threads = threads > 0 ? threads : UsableCpus();
    floor.method = way.starts_with("rw") ? FloorMethod::kReadWrite : FloorMethod::kCopyFileRange;
    floor.startWriteBack = way.ends_with("-wb");
    const auto start = Clock::now();
    FloorCopy(source, dest, floor);
    std::cout << Fixed(SecondsSince(start), 6) << std::endl;
    return 0;
}

void Usage() {
    std::cerr
        << "usage: haldrin_bench [--smoke] [--scale] [--rounds N] [--threads N] [--dir FOLDER]\n"
           "                     [--named-temporaries] [--disk exfat|ntfs --dest FOLDER]\n"
           "  --smoke       tiny sizes, one round: proves the bench works, times nothing\n"
           "  --scale       the small tree at growing sizes, one haldrin run each\n"
           "  --rounds N    timed rounds per workload (default 5, smoke 1)\n"
           "  --threads N   the engine's worker threads (default: its own choice)\n"
           "  --dir FOLDER  where fixtures go (default $TMPDIR, else /var/tmp)\n"
           "  --named-temporaries  the engine writes under temporary names, never nameless\n"
           "  --disk KIND --dest FOLDER  destinations in FOLDER, on a disk of KIND, compared\n"
           "                in what it can hold (bench/run --disk KIND mounts one)\n"
           "or:    haldrin_bench --one-run APP DEST THREADS [named|nameless] [unverified]\n"
           "                one copy run (without its read-back), its seconds\n"
           "       haldrin_bench --one-floor SOURCE DEST cfr|rw|cfr-wb|rw-wb [THREADS]\n"
           "                one floor copy of SOURCE into DEST, its seconds\n";
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args.size() <= 6 && args[0] == "--one-run") {
        engine::CopyOptions copy;
        copy.threads = static_cast<unsigned>(std::stoul(args[3]));
        for (std::size_t i = 4; i < args.size(); ++i) {
            if (args[i] == "named") {
                copy.namedTemporaries = true;
            } else if (args[i] == "unverified") {
                copy.readBack = engine::ReadBackOn::NoDisk;
            } else if (args[i] != "nameless") {
                Usage();
                return kExitSetup;
            }
        }
        return RunOnce(args[1], args[2], copy);
    }

    if ((args.size() == 4 || args.size() == 5) && args[0] == "--one-floor") {
        const unsigned threads = args.size() == 5 ? static_cast<unsigned>(std::stoul(args[4])) : 0;
        return RunFloorOnce(args[1], args[2], args[3], threads);
    }

    RemoveWorkFoldersOnSignal();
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
        } else if (args[i] == "--dest" && i + 1 < args.size()) {
            options.dest = args[++i];
        } else if (args[i] == "--disk" && i + 1 < args.size()) {
            const auto holds = DiskHoldsByName(args[++i]);
            if (!holds) {
                Usage();
                return kExitSetup;
            }
            options.holds = *holds;
        } else if (args[i] == "--named-temporaries") {
            options.copy.namedTemporaries = true;
        } else {
            Usage();
            return kExitSetup;
        }
    }
    if (options.dest.empty() != (std::string(options.holds.name) == "local")) {
        std::cerr << "haldrin_bench: --disk and --dest go together (bench/run --disk mounts the "
                     "disk and gives both)\n";
        return kExitSetup;
    }
    const Sizes& sizes = options.smoke ? kSmoke : kFull;
    if (options.scale) {
        if (!options.dest.empty()) {
            std::cerr << "haldrin_bench: --scale runs onto the machine's own disk only\n";
            return kExitSetup;
        }
        return RunScale(options, sizes);
    }

    const char* path = std::getenv("PATH");
    for (const std::string& peer : PeerNames()) {
        if (FindProgram(peer, path ? path : "")) options.peers.push_back(peer);
    }
    options.floorThreads = UsableCpus();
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
