// A core of SimCores torn down as a crash would: the files of its table
// store as they stood at one instant, and a new core started from them.
//
// A crash image is taken while the core runs, at the instant a test
// chooses (from inside a run, between two steps of the runtime): each of
// the core's SQLite databases copied as its last committed transaction
// left it — what SQLite's recovery makes of the files of a killed process
// — and any other file of its table store as it is. Nothing the core
// still holds in memory is in the image: writes waiting for a later
// commit, caches, the routing table it saves on a clean shut-down.
//
// crash_restart then cuts the core's host off from every other host (what
// it sends on the way out never arrives, its streams are reset), lets the
// old core go, puts the image back in place of everything it left in its
// table-store folder, starts the new core from that folder on the same
// host and lets the links through again.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sim::testing {

// Whether the file starts with SQLite's header.
inline bool is_sqlite_database(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string(head, 15) == "SQLite format 3";
}

// The core's table-store files at one instant.
class CrashImage {
 public:
  CrashImage() : dir_(std::make_shared<lumerk::testing::TempDir>()) {}

  // Where the image's files are.
  const std::filesystem::path& path() const { return dir_->path(); }
  // The image's SQLite databases.
  const std::vector<std::filesystem::path>& databases() const { return databases_; }
  // What went wrong while it was taken; empty when nothing did.
  const std::string& fault() const { return fault_; }

  // Takes the image of the files named "<prefix>..." in `folder`.
  static CrashImage take(const std::filesystem::path& folder, const std::string& prefix) {
    CrashImage image;
    image.prefix_ = prefix;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !name.starts_with(prefix) || is_sqlite_side_file(name)) continue;
      const std::filesystem::path to = image.path() / name;
      if (is_sqlite_database(e.path())) {
        image.committed_copy(e.path(), to);
        image.databases_.push_back(to);
      } else {
        std::error_code ec;
        std::filesystem::copy_file(e.path(), to, ec);
        if (ec) image.fault_ += "copy of " + name + ": " + ec.message() + "; ";
      }
    }
    return image;
  }

  // Puts the image in place of every file named "<prefix>..." in `folder`
  // (the databases' write-ahead logs and shared-memory files go too).
  void restore(const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> old;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().starts_with(prefix_)) old.push_back(e.path());
    for (const std::filesystem::path& file : old) std::filesystem::remove(file);
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(path()))
      std::filesystem::copy_file(e.path(), folder / e.path().filename());
  }

 private:
  static bool is_sqlite_side_file(const std::string& name) {
    return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
  }

  // The database as its last committed transaction left it, through a
  // connection of its own (a reader never waits for the core's writer).
  void committed_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      fault_ += "open of " + from.filename().string() + ": " + (db ? sqlite3_errmsg(db) : "no memory") + "; ";
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 10'000);
    std::string target;
    for (char c : to.string()) {
      target += c;
      if (c == '\'') target += '\'';
    }
    char* message = nullptr;
    if (sqlite3_exec(db, ("VACUUM INTO '" + target + "'").c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      fault_ += "copy of " + from.filename().string() + ": " + (message ? message : "failed") + "; ";
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::shared_ptr<lumerk::testing::TempDir> dir_;
  std::string prefix_;
  std::vector<std::filesystem::path> databases_;
  std::string fault_;
};

// The image of core `i`'s table store now.
inline CrashImage take_crash_image(SimCores& cores, std::size_t i) {
  return CrashImage::take(cores.table_directory(i), cores.core(i).name() + "_");
}

// Core `i` torn down and started again from `image` (see above); none
// when the start-up failed (the test fails). Attach it afterwards.
inline SimCore* crash_restart(SimCores& cores, std::size_t i, const CrashImage& image) {
  const NodeIndex host = cores.core(i).host();
  std::vector<NodeIndex> others;
  for (std::size_t j = 0; j < cores.size(); ++j)
    if (j != i) others.push_back(cores.core(j).host());
  for (NodeIndex other : others) {
    cores.net().cut(host, other);
    cores.net().cut(other, host);
  }
  const std::filesystem::path folder = cores.table_directory(i);
  SimCore* restarted = cores.restart_with(i, [&] { image.restore(folder); });
  for (NodeIndex other : others) {
    cores.net().restore(host, other);
    cores.net().restore(other, host);
  }
  return restarted;
}

}  // namespace lumerk::sim::testing
