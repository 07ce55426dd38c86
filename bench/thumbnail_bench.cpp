// The 256-pixel thumbnail of a 12-megapixel camera JPEG, cover and contain, side by side in one
// run with Debian's `vipsthumbnail` (libvips-tools) on the same file.
//
// Every measured thumbnail is a whole process, started from this small one with fork and exec and
// reaped with wait4: its wall time from fork to exit, its CPU time (user + system) and its peak
// resident memory (ru_maxrss). Ours is this program started again with --render: it reads the file
// whole, as the attachment store does, and loads the renderer module (and with it libvips) on
// first use, as the server does; like our program, this one does not link libvips. `vipsthumbnail`
// is run with the options that make the same square (cover: `--size 256x256 --smartcrop centre`;
// contain: `--size 256`) and writes a PNG as we do. The two kinds of process alternate, so a
// change of the machine's load falls on both. A process that only starts (--idle) gives the floor
// of our figures. The photo is made first by thumbnail_photo, found beside this program.
//
// Then, in one process (--warm), the time of a thumbnail once the renderer is loaded: what a
// running server pays for a thumbnail that is not cached yet.
//
//   thumbnail_bench [--runs N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/measure.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/platform/fs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int SIDE = 256;
const char* const VIPSTHUMBNAIL = "/usr/bin/vipsthumbnail";

double ms(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

using bench::median;
using bench::peak_mib;

// CPU time of the whole process (libvips works on threads of its own), in milliseconds.
double cpu_ms() { return bench::cpu_ms(true); }

// The photo's bytes, read as the attachment store reads them.
std::string slurp(const fs::path& path) { return tessalin::platform::fs::read_file(path); }

// ---- Children ----

// One thumbnail, written to `out`; prints the time of the call and the peak of the process.
int render(const std::string& mode, const fs::path& file, const fs::path& out) {
  const std::string bytes = slurp(file);
  const auto started = Clock::now();
  const std::string png = tessalin::photo_thumbnail(bytes, SIDE, mode);
  const double took = ms(Clock::now() - started);
  std::ofstream(out, std::ios::binary) << png;
  std::printf("%.1f %.1f %zu\n", took, peak_mib(), png.size());
  return 0;
}

// `runs` thumbnails in one process; prints the median wall and CPU time of one and the peak of
// the process.
int warm(const std::string& mode, const fs::path& file, int runs) {
  const std::string bytes = slurp(file);
  tessalin::photo_thumbnail(bytes, SIDE, mode);  // Loads the renderer and starts libvips.
  std::vector<double> times, cpu;
  for (int run = 0; run < runs; ++run) {
    const auto started = Clock::now();
    const double cpu_started = cpu_ms();
    tessalin::photo_thumbnail(bytes, SIDE, mode);
    times.push_back(ms(Clock::now() - started));
    cpu.push_back(cpu_ms() - cpu_started);
  }
  std::printf("%.1f %.1f %.1f\n", median(times), median(cpu), peak_mib());
  return 0;
}

// ---- The parent ----

struct Measured {
  double wall = 0, cpu = 0, peak = 0;  // ms, ms, MiB
  int status = -1;
  std::string output;
};

// Runs `argv` to its end with its standard output captured.
Measured run(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::exit(1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  Measured measured;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    measured.output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  rusage usage{};
  ::wait4(pid, &measured.status, 0, &usage);
  measured.wall = ms(Clock::now() - started);
  measured.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  measured.peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return measured;
}

bool succeeded(const Measured& measured) {
  return WIFEXITED(measured.status) && WEXITSTATUS(measured.status) == 0;
}

struct Series {
  std::vector<double> wall, cpu, inner;
  double peak = 0, inner_peak = 0;
  void add(const Measured& measured) {
    wall.push_back(measured.wall);
    cpu.push_back(measured.cpu);
    peak = std::max(peak, measured.peak);
    std::istringstream in(measured.output);
    double took = 0, own_peak = 0;
    if (in >> took >> own_peak) {
      inner.push_back(took);
      inner_peak = std::max(inner_peak, own_peak);
    }
  }
};

void print(const char* name, const Series& series) {
  std::printf("  %-34s %7.1f ms  CPU %7.1f ms  peak %6.1f MiB", name, median(series.wall),
              median(series.cpu), series.peak);
  if (!series.inner.empty())
    std::printf("  (render call %6.1f ms, VmHWM %5.1f MiB)", median(series.inner),
                series.inner_peak);
  std::printf("\n");
}

int run_bench(const fs::path& self, int runs) {
  const fs::path scratch = fs::temp_directory_path() / ("tsl-thumbnail-bench-" +
                                                        std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path photo = scratch / "photo.jpg";
  // Made by a program of its own: this one must not link libvips, which our program loads only
  // with the renderer, and it stays small, since every process it starts begins as a copy of it.
  const fs::path maker = self.parent_path() / "thumbnail_photo";
  if (!succeeded(run({maker.string(), photo.string()}))) {
    std::fprintf(stderr, "thumbnail_bench: %s could not make the photo\n", maker.c_str());
    return 1;
  }
  const bool have_vipsthumbnail = ::access(VIPSTHUMBNAIL, X_OK) == 0;
  std::printf("thumbnail_bench: 12-megapixel JPEG (%ju KiB), %d-pixel thumbnails, %d runs each\n",
              static_cast<std::uintmax_t>(fs::file_size(photo) / 1024), SIDE, runs);
  if (!have_vipsthumbnail)
    std::printf("  %s not found (Debian package libvips-tools): no side-by-side figure\n",
                VIPSTHUMBNAIL);

  Series idle, ours_cover, ours_contain, theirs_cover, theirs_contain;
  const std::string side = std::to_string(SIDE);
  for (int round = 0; round < runs; ++round) {
    idle.add(run({self.string(), "--idle"}));
    for (const char* mode : {"cover", "contain"}) {
      const bool cover = std::string(mode) == "cover";
      const fs::path ours = scratch / ("ours-" + std::string(mode) + ".png");
      const Measured measured = run({self.string(), "--render", mode, photo.string(), ours.string()});
      if (!succeeded(measured)) {
        std::fprintf(stderr, "thumbnail_bench: our %s thumbnail failed\n", mode);
        return 1;
      }
      (cover ? ours_cover : ours_contain).add(measured);
      if (!have_vipsthumbnail) continue;
      const fs::path theirs = scratch / ("vipsthumbnail-" + std::string(mode) + ".png");
      const Measured other =
          cover ? run({VIPSTHUMBNAIL, photo.string(), "--size", side + "x" + side, "--smartcrop",
                       "centre", "-o", theirs.string()})
                : run({VIPSTHUMBNAIL, photo.string(), "--size", side, "-o", theirs.string()});
      if (!succeeded(other)) {
        std::fprintf(stderr, "thumbnail_bench: vipsthumbnail (%s) failed\n", mode);
        return 1;
      }
      (cover ? theirs_cover : theirs_contain).add(other);
    }
  }

  std::printf("Whole processes (median wall, median CPU, largest peak):\n");
  print("ours, a process that only starts", idle);
  print("ours, cover", ours_cover);
  if (have_vipsthumbnail) print("vipsthumbnail, cover", theirs_cover);
  print("ours, contain", ours_contain);
  if (have_vipsthumbnail) print("vipsthumbnail, contain", theirs_contain);
  if (have_vipsthumbnail) {
    for (const auto& [mode, ours, theirs] :
         {std::tuple{"cover", &ours_cover, &theirs_cover},
          std::tuple{"contain", &ours_contain, &theirs_contain}}) {
      std::printf("  %-8s time %.2f x vipsthumbnail (CPU %.2f x), peak %+.1f MiB\n", mode,
                  median(ours->wall) / median(theirs->wall), median(ours->cpu) / median(theirs->cpu),
                  ours->peak - theirs->peak);
    }
  }

  std::printf("In a running process (median of %d thumbnails after the first):\n", runs * 2);
  for (const char* mode : {"cover", "contain"}) {
    const Measured measured =
        run({self.string(), "--warm", mode, photo.string(), std::to_string(runs * 2)});
    double took = 0, cpu = 0, peak = 0;
    std::istringstream(measured.output) >> took >> cpu >> peak;
    std::printf("  %-8s %7.1f ms  CPU %7.1f ms  VmHWM %5.1f MiB\n", mode, took, cpu, peak);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--idle") {
    std::printf("0 %.1f\n", peak_mib());
    return 0;
  }
  if (args.size() == 4 && args[0] == "--render") return render(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "--warm") return warm(args[1], args[2], std::stoi(args[3]));
  int runs = 5;
  if (args.size() == 2 && args[0] == "--runs") runs = std::max(1, std::stoi(args[1]));
  else if (!args.empty()) {
    std::fprintf(stderr, "usage: thumbnail_bench [--runs N]\n");
    return 2;
  }
  // Children are started by absolute path, never looked up.
  return run_bench(fs::canonical("/proc/self/exe"), runs);
}
