// The chat agent's own costs, in three figures:
//
//  - one step of the tool loop (the model asks for a `search` and a `read`) over a generated
//    10,000-record vault, with a fake provider on loopback that answers at once: our own time per
//    step, from the provider's answer to the next request, with the first step of a turn (which
//    waits for the turn's search snapshot) apart from the steps after it;
//  - extracting the text of a 300-page text PDF;
//  - preparing a 12-megapixel photo for the model's vision input (fit in 1280 × 1280, JPEG).
//
// The two extractions run in a fresh process each (this program started again with --pdf or
// --photo), which reports its own time and its peak resident memory (VmHWM), next to the peak of a
// process that only starts (--idle).
//
//   chat_bench [--turns N]
//   chat_bench --hostile     (only the hostile documents: overlapping PDF lines, nested DOCX runs)

#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/vault_generator.hpp"
#include "tessalin/chat/chat.hpp"
#include "tessalin/chat/chat_files.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"
#include "tests/chat/fake_provider.hpp"
#include "tests/chat/test_documents.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessalin::Json;
namespace testing = tessalin::testing;

double ms(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

using bench::cpu_ms;
using bench::median;
using bench::peak_mib;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- Children: one extraction each ----

int child(const std::string& mode, const std::filesystem::path& file) {
  const std::string bytes = mode == "--idle" ? std::string() : slurp(file);
  const auto started = Clock::now();
  const double cpu_started = cpu_ms(true);
  std::size_t size = 0;
  try {
    if (mode == "--pdf") size = tessalin::pdf_text(bytes).size();
    if (mode == "--docx") size = tessalin::docx_text(bytes).size();
  } catch (const std::exception&) {
    size = 0;  // refused (the hostile inputs below are, once their text passes the limit)
  }
  if (mode == "--photo")
    size =
        tessalin::photo_jpeg(bytes, tessalin::CHAT_IMAGE_SIDE, tessalin::CHAT_IMAGE_QUALITY).size();
  std::printf("%.1f %.1f %zu %.1f\n", ms(Clock::now() - started), peak_mib(), size,
              cpu_ms(true) - cpu_started);
  return 0;
}

struct Measured {
  double milliseconds = 0, peak = 0;
  std::size_t size = 0;
  double cpu = 0;
};

Measured run_child(const char* self, const std::string& mode, const std::filesystem::path& file) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[1], 1);
    ::close(pipe_ends[0]);
    ::execl(self, self, mode.c_str(), file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured measured;
  std::istringstream in(output);
  in >> measured.milliseconds >> measured.peak >> measured.size >> measured.cpu;
  return measured;
}

// ---- Fixtures ----

// 300 pages of about 2,000 characters of English each.
std::string text_pdf() {
  std::vector<std::string> pages;
  for (int page = 0; page < 300; ++page) {
    std::string text;
    for (int line = 0; line < 40; ++line) {
      text += "Page " + std::to_string(page + 1) + " line " + std::to_string(line + 1) +
              ": the memory of the vault keeps every record whole.";
      if (line < 39) text += "\n";
    }
    pages.push_back(std::move(text));
  }
  return testing::make_pdf(pages);
}

// A 4000 × 3000 camera-like JPEG: noise over a gradient, so it does not compress to nothing.
std::string photo() {
  VIPS_INIT("chat_bench");
  VipsImage *noise = nullptr, *gradient = nullptr, *sum = nullptr, *bands = nullptr, *rgb = nullptr;
  vips_gaussnoise(&noise, 4000, 3000, "mean", 0.0, "sigma", 30.0, nullptr);
  vips_xyz(&gradient, 4000, 3000, nullptr);
  VipsImage* x = nullptr;
  vips_extract_band(gradient, &x, 0, nullptr);
  VipsImage* scaled = nullptr;
  vips_linear1(x, &scaled, 255.0 / 4000.0, 0.0, nullptr);
  vips_add(scaled, noise, &sum, nullptr);
  VipsImage* parts[3] = {sum, sum, sum};
  vips_bandjoin(parts, &bands, 3, nullptr);
  vips_cast_uchar(bands, &rgb, nullptr);
  void* buffer = nullptr;
  std::size_t size = 0;
  vips_jpegsave_buffer(rgb, &buffer, &size, "Q", 90, nullptr);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  for (VipsImage* image : {noise, gradient, sum, bands, rgb, x, scaled}) g_object_unref(image);
  return bytes;
}

// ---- The loop ----

std::vector<testing::Reply> script(int steps, const std::string& identifier) {
  std::vector<testing::Reply> replies;
  for (int step = 0; step < steps; ++step) {
    const std::string n = std::to_string(step);
    replies.push_back(testing::answer(testing::calls_message(
        {{"s" + n, "search", Json::object({{"query", "memory"}, {"limit", 10}})},
         {"r" + n, "read", Json::object({{"identifier", identifier}})}})));
  }
  replies.push_back(testing::answer(testing::text_message("done")));
  return replies;
}

void loop(int turns) {
  tessalin::bench::TempVault vault(10000, "chat_bench");
  tessalin::Store store(vault.root());
  std::string identifier;
  for (const auto& name : tessalin::platform::fs::list_dir(vault.root() / "records")) {
    identifier = name.substr(0, name.size() - 3);
    break;
  }
  testing::FakeProvider provider;
  testing::EnvGuard url(tessalin::PROVIDER_URL_ENV, provider.url());
  tessalin::Chat chat(store);
  chat.configure(Json::object({{"api_key", "bench"}}));
  const Json ask = Json::object(
      {{"messages", Json::array({Json::object({{"role", "user"}, {"content", "find memory"}})})}});

  // Our own time of a step is from the moment the provider's answer was written to the moment the
  // next request had been read: reading the answer, running the tools, writing the next request.
  // The turn runs on this thread (the provider answers on threads of its own), so this thread's
  // CPU time is our own work; the snapshot is built on helper threads and is not in it.
  constexpr int STEPS = 11;
  std::vector<double> setup, first, later, whole, cpu_one, cpu_all;
  for (int turn = 0; turn < turns; ++turn) {
    provider.push(script(1, identifier));
    const double cpu_before = cpu_ms();
    chat.complete(ask);
    cpu_one.push_back(cpu_ms() - cpu_before);

    const std::size_t before = provider.count();
    provider.push(script(STEPS, identifier));
    const auto started = Clock::now();
    const double cpu_started = cpu_ms();
    const Json answer = chat.complete(ask);
    cpu_all.push_back(cpu_ms() - cpu_started);
    whole.push_back(ms(Clock::now() - started));
    if (answer["activity"].size() != 2 * STEPS) std::exit(2);
    const auto requests = provider.requests();
    setup.push_back(ms(requests[before].arrived - started));
    for (int step = 1; step <= STEPS; ++step) {
      const double own = ms(requests[before + step].arrived - requests[before + step - 1].answered);
      (step == 1 ? first : later).push_back(own);
    }
  }
  std::printf("loop, 10,000 records, %d turns of %d steps (search + read) and a final answer:\n",
              turns, STEPS);
  std::printf("  until the first request   median %8.2f ms\n", median(setup));
  std::printf(
      "  first step                median %8.2f ms  (waits for the turn's search snapshot)\n",
      median(first));
  std::printf("  later steps               median %8.2f ms  max %8.2f ms\n", median(later),
              *std::max_element(later.begin(), later.end()));
  std::printf("  whole turn                median %8.2f ms\n", median(whole));
  std::printf(
      "  CPU of this thread per later step   %8.2f ms  ((11-step turn - 1-step turn) / 10)\n",
      (median(cpu_all) - median(cpu_one)) / (STEPS - 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string(argv[1]) == "--pdf" || std::string(argv[1]) == "--photo" ||
                    std::string(argv[1]) == "--docx" || std::string(argv[1]) == "--idle"))
    return child(argv[1], argv[2]);
  int turns = 7;
  if (argc == 3 && std::string(argv[1]) == "--turns") turns = std::max(1, std::atoi(argv[2]));

  // --hostile: only the hostile documents at the end.
  const bool hostile_only = argc == 2 && std::string(argv[1]) == "--hostile";
  char folder_template[] = "/tmp/chat_bench-XXXXXX";
  const std::filesystem::path scratch = ::mkdtemp(folder_template);
  if (!hostile_only) {
    loop(turns);
    {
      std::ofstream(scratch / "text.pdf", std::ios::binary) << text_pdf();
      std::ofstream(scratch / "photo.jpg", std::ios::binary) << photo();
    }
    const Measured idle = run_child(argv[0], "--idle", scratch / "text.pdf");
    std::vector<double> pdf_times, photo_times, pdf_cpu, photo_cpu;
    double pdf_peak = 0, photo_peak = 0;
    std::size_t pdf_chars = 0, jpeg_bytes = 0;
    for (int run = 0; run < 5; ++run) {
      const Measured pdf = run_child(argv[0], "--pdf", scratch / "text.pdf");
      const Measured image = run_child(argv[0], "--photo", scratch / "photo.jpg");
      pdf_times.push_back(pdf.milliseconds);
      photo_times.push_back(image.milliseconds);
      pdf_cpu.push_back(pdf.cpu);
      photo_cpu.push_back(image.cpu);
      pdf_peak = std::max(pdf_peak, pdf.peak);
      photo_peak = std::max(photo_peak, image.peak);
      pdf_chars = pdf.size;
      jpeg_bytes = image.size;
    }
    std::printf("extraction (median of 5 fresh processes; peak = VmHWM of the process):\n");
    std::printf("  process that only starts  peak %6.1f MiB\n", idle.peak);
    std::printf(
        "  300-page text PDF (%zu KiB)  %7.1f ms (CPU %7.1f ms)  peak %6.1f MiB  (%zu bytes of "
        "text)\n",
        std::filesystem::file_size(scratch / "text.pdf") / 1024, median(pdf_times), median(pdf_cpu),
        pdf_peak, pdf_chars);
    std::printf(
        "  12-MP photo (%zu KiB JPEG)  %7.1f ms (CPU %7.1f ms)  peak %6.1f MiB  (%zu-byte JPEG "
        "out)\n",
        std::filesystem::file_size(scratch / "photo.jpg") / 1024, median(photo_times),
        median(photo_cpu), photo_peak, jpeg_bytes);
  }

  // Small hostile documents: overlapping lines of PDF text, and DOCX runs nested in runs. Each is
  // read (or refused once its text passes the limit) in a fresh process; the figure is the time,
  // the peak memory and the text length (0 when refused).
  struct Hostile {
    std::string label, mode, bytes;
  };
  const std::vector<Hostile> hostile = {
      {"PDF, 1 page of 400 overlapping lines", "--pdf",
       testing::make_pdf_from_streams({testing::overlapping_lines(400)}, true)},
      {"PDF, 1 page of 600 overlapping lines", "--pdf",
       testing::make_pdf_from_streams({testing::overlapping_lines(600)}, true)},
      {"PDF, 3 pages of 400 overlapping lines", "--pdf",
       testing::make_pdf_from_streams(
           std::vector<std::string>(3, testing::overlapping_lines(400)), true)},
      {"DOCX, 10,000 nested runs", "--docx", testing::make_docx(testing::nested_runs(10000, true))},
      {"DOCX, 30,000 nested runs", "--docx", testing::make_docx(testing::nested_runs(30000, true))},
      {"DOCX, 100,000 nested runs, one letter", "--docx",
       testing::make_docx(testing::nested_runs(100000, false))},
  };
  std::printf("hostile documents (one fresh process each):\n");
  for (const Hostile& h : hostile) {
    const std::filesystem::path file = scratch / "hostile";
    std::ofstream(file, std::ios::binary) << h.bytes;
    const Measured m = run_child(argv[0], h.mode, file);
    std::printf("  %-40s %6zu bytes  %9.1f ms  peak %6.1f MiB  %zu bytes of text\n",
                h.label.c_str(), h.bytes.size(), m.milliseconds, m.peak, m.size);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
