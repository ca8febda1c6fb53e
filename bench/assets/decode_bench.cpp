// Decode throughput of the embedded front end: every entry of the asset table
// decoded with the host's own Brotli path (assets::decompress), against two
// peers over the same bytes in the same run: copying the decoded bytes
// (memcpy, the floor any serving pays) and reading ui/ from disk (what serving
// loose files would cost, from the page cache after the first pass).
// Rounds interleave the three so that a busy machine slows all alike. Prints
// one JSON object; bench/host.bench.mjs turns it into the table.
//
//   zeq-decode-bench [--ui DIR] [--rounds N] [--min-ms MS]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/asset_table.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path ui;
  int rounds = 5;
  double min_ms = 200;  // each measurement repeats its pass until this much time has gone
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--ui") options.ui = value;
    else if (flag == "--rounds") options.rounds = std::stoi(value);
    else if (flag == "--min-ms") options.min_ms = std::stod(value);
    else throw std::invalid_argument("unknown option " + flag);
  }
  if (options.rounds < 1 || options.min_ms <= 0) throw std::invalid_argument("rounds and min-ms must be positive");
  return options;
}

// Decoded bytes per second of `pass`, which handles `bytes` per call; repeated
// until `min_ms` has gone so that the clock's resolution does not matter.
template <class Pass>
double throughput(std::size_t bytes, double min_ms, Pass pass) {
  std::size_t passes = 0;
  const auto start = Clock::now();
  std::chrono::duration<double, std::milli> spent{};
  do {
    pass();
    ++passes;
    spent = Clock::now() - start;
  } while (spent.count() < min_ms);
  return static_cast<double>(bytes) * static_cast<double>(passes) / (spent.count() / 1000.0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the compiler from dropping work whose result nobody reads.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) try {
  const Options options = parse(argc, argv);
  const auto entries = zeq::assets::generated::ui_entries();

  std::size_t packed = 0;
  std::size_t original = 0;
  std::vector<std::string> decoded;
  for (const auto& entry : entries) {
    packed += entry.brotli_size;
    original += entry.original_size;
    decoded.push_back(zeq::assets::decompress(entry));
  }

  // The same files as they sit in ui/, checked against the table so that the
  // disk peer reads exactly the bytes the decoder produces.
  std::vector<fs::path> files;
  if (!options.ui.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      files.push_back(options.ui / fs::path(std::string(entries[i].key.substr(1))));
      if (read_file(files.back()) != decoded[i]) {
        throw std::runtime_error(files.back().string() + " differs from the packed table: rebuild first");
      }
    }
  }

  std::vector<char> copy(original);
  nlohmann::json rounds = nlohmann::json::array();
  for (int round = 0; round < options.rounds; ++round) {
    nlohmann::json figures;
    figures["decode"] = throughput(original, options.min_ms, [&] {
      for (const auto& entry : entries) sink = sink + zeq::assets::decompress(entry).size();
    });
    figures["memcpy"] = throughput(original, options.min_ms, [&] {
      char* out = copy.data();
      for (const auto& bytes : decoded) {
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
      }
      sink = sink + static_cast<unsigned char>(copy[original / 2]);
    });
    if (!files.empty()) {
      figures["disk"] = throughput(original, options.min_ms, [&] {
        for (const auto& file : files) sink = sink + read_file(file).size();
      });
    }
    rounds.push_back(figures);
  }

  std::cout << nlohmann::json{{"entries", entries.size()},
                              {"packed_bytes", packed},
                              {"original_bytes", original},
                              {"rounds", rounds}}
                   .dump()
            << "\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "zeq-decode-bench: " << e.what() << "\n";
  return 1;
}
