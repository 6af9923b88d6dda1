#include "shared/dbfopen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "shared/errorsys.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace shared {
namespace {

constexpr int kOpenTries = 10;
constexpr double kOpenPause = 0.5;
constexpr int kLockTries = 15;
// Another register holds the rows of its booking for a few milliseconds: a refused record lock is tried
// again after short pauses first, growing from the first to the longest, for about a quarter of a second
// in all; only a record still held then gets the wait line, the count of tries and the question. The
// pauses stay short, so a lock given up is taken soon after: the rows are not left idle while registers
// wait for them.
constexpr double kShortLockPause = 0.0002;    // seconds
constexpr double kLongestShortPause = 0.001;  // seconds
constexpr double kShortPausesInAll = 0.25;    // seconds

std::string join(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

constexpr std::chrono::seconds kRememberFor{1};

// DBFFIND; with `confirm` false a place remembered within kRememberFor is given without the stat that
// shows the file is still there: for a caller that opens it at once and, should the open find no file
// there, asks again with DBFFIND.
std::string find_file(std::string_view name, std::string_view ext, bool confirm);

// The first folder holding `file` (see DBFFIND); "" when none does.
std::string search_folders(const std::string& file, std::initializer_list<std::string> folders);

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t lead = s.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : s.substr(lead);
}

}  // namespace

TablePaths& table_paths() {
  static TablePaths paths;
  return paths;
}

std::string DBFFIND(std::string_view name, std::string_view ext) { return find_file(name, ext, true); }

namespace {

std::string find_file(std::string_view name, std::string_view ext, bool confirm) {
  std::string file = std::string(name) + std::string(ext);
  struct stat st;
  if (file.find('/') != std::string::npos) {
    std::string resolved = sys::resolve(file);
    return ::stat(resolved.c_str(), &st) == 0 ? resolved : std::string();
  }
  const TablePaths& p = table_paths();
  // Where a file was found is remembered (a search costs a stat per folder before it, and the register
  // opens its tables and index files again and again): one stat shows the remembered file is still there,
  // a file removed or moved is searched for anew at once. A file put earlier on the search path later
  // (in the current folder, or the data folder for an index file) is found once the remembered place is
  // older than kRememberFor.
  using Clock = std::chrono::steady_clock;
  struct Found {
    std::string path;
    Clock::time_point at;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Found> found;
  std::string key = p.CPATH_DA;
  key.append(1, '\0').append(p.CPATH_IN).append(1, '\0').append(file);
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = found.find(key);
    if (it != found.end() && now - it->second.at < kRememberFor &&
        (!confirm || ::stat(it->second.path.c_str(), &st) == 0)) {
      return it->second.path;
    }
  }
  std::string path = search_folders(file, {".", p.CPATH_DA, p.CPATH_IN});
  std::lock_guard<std::mutex> hold(mutex);
  if (path.empty()) {
    found.erase(key);
  } else {
    if (found.size() > 4096) found.clear();  // bounded, whatever names are asked for
    found[key] = {path, now};
  }
  return path;
}

std::string search_folders(const std::string& file, std::initializer_list<std::string> folders) {
  struct stat st;
  // First the name as spelled in each folder (a stat each), then the search ignoring case, which has to
  // read the folders; a file spelled differently is found only when none is spelled as asked.
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string path = join(folder, file);
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string resolved = sys::resolve(join(folder, file));
    if (::stat(resolved.c_str(), &st) == 0) return resolved;
  }
  return {};
}

}  // namespace

DBFSTATUS DBFOPEN(std::string_view name, bool exclusive) {
  KASSE_OP("DBFOPEN");
  dbf::Workspace& ws = dbf::workspace();
  DBFSTATUS state;
  std::string alias = xbase::cp850_upper(name);
  dbf::Status last;
  // A table open in a work area is reused as it is; its file needs no search.
  if (int area = ws.area_of(alias); area != 0) {
    ws.select(area);
    dbf::Table* t = ws.table(area);
    state.area = area;
    state.reused = true;
    state.order = t->order();
    state.recno = t->recno();
    state.relation = t->relation_text();
    state.related_alias = t->relation_text().empty() ? t->alias() : t->relation_alias();
    for (int i = 1; i <= t->index_count(); ++i) state.indexes.push_back(t->index(i).path());
    t->clear_relations();
    return state;
  }
  // The open itself shows the remembered place still holds the table; gone from there, it is searched for.
  std::string path = find_file(name, ".DBF", false);
  if (!path.empty()) {
    int area = ws.first_free();
    if (area != 0) {
      ws.select(area);
      for (int i = 0; i < kOpenTries; ++i) {
        last = ws.open(path, alias, exclusive);
        if (last.code() == dbf::Status::Code::kNotFound && i == 0) {
          std::string again = DBFFIND(name, ".DBF");
          if (again.empty()) {
            last = dbf::Status::ok_status();  // not found: as when no folder held it from the start
            break;
          }
          path = again;
          last = ws.open(path, alias, exclusive);
        }
        if (last.ok()) {
          state.area = area;
          return state;
        }
        // A refused open is a soft failure: the handler notes the network error and the program goes on.
        MYERROR(RuntimeError(kGenOpen, 1001, "Open error", path, "DBFOPEN", true));
        if (last.code() != dbf::Status::Code::kLocked) break;  // damaged or unreadable: retrying cannot help
        ui().pause(kOpenPause);
      }
    }
  }
  ui().alert("Fehler bei \x94" "ffnen Datei " + std::string(name) + " !", {"OK"});
  ERRBUCH("FILE " + std::string(name));
  ERRBUCH("PATH |" + table_paths().CPATH_DA + "|" + table_paths().CPATH_IN + "|");
  if (!last.ok() && last.code() != dbf::Status::Code::kLocked) ERRBUCH(last.message());
  return state;
}

bool DBFCLOSE(const DBFSTATUS& state) {
  if (state.empty()) return true;
  dbf::Workspace& ws = dbf::workspace();
  ws.select(state.area);
  dbf::Table* t = ws.table(state.area);
  if (!t) return true;
  if (!state.reused) {
    ws.close(state.area);
    return true;
  }
  std::vector<std::string> now;
  for (int i = 1; i <= t->index_count(); ++i) now.push_back(t->index(i).path());
  if (now != state.indexes) {
    t->clear_indexes();
    for (const std::string& path : state.indexes) {
      if (!t->add_index(path).ok()) break;
    }
  }
  t->set_order(state.order);
  t->go_to(state.recno, false);  // read when asked for: the next seek usually moves it on unread
  if (!state.relation.empty() && !state.related_alias.empty()) {
    t->clear_relations();
    t->set_relation(state.related_alias, state.relation);
  }
  return true;
}

dbf::Status DBFINDEX(std::initializer_list<std::string_view> names) {
  dbf::Table* t = dbf::workspace().current();
  if (!t) return dbf::Status::invalid("no table in the selected work area");
  // A table kept open with this very list (the same files in the same order) keeps its open index files.
  // The attached files were found by this same search when they were attached, so their names suffice.
  bool same = static_cast<int>(names.size()) == t->index_count();
  int i = 0;
  for (std::string_view n : names) {
    if (!same) break;
    ++i;
    std::string attached = t->index(i).path();
    attached = attached.substr(attached.find_last_of('/') + 1);
    same = xbase::cp850_upper(attached) == xbase::cp850_upper(std::string(n) + ".NTX");
  }
  if (!same) {
    t->clear_indexes();
    for (std::string_view n : names) {
      std::string path = find_file(n, ".NTX", false);
      dbf::Status s = path.empty() ? dbf::Status::not_found("") : t->add_index(path);
      if (s.code() == dbf::Status::Code::kNotFound) {
        // Not where it was found before (or never found): searched for.
        path = DBFFIND(n, ".NTX");
        if (path.empty()) return dbf::Status::not_found(std::string(n) + ".NTX: index file not found");
        s = t->add_index(path);
      }
      if (!s.ok()) return s;
    }
  }
  return t->set_order(names.size() > 0 ? 1 : 0);
}

int WARTEZEIT() {
  return ui().wait_line(24, " FUNKTION ERFORDERT SATZSPERRE - WARTE AUF SATZFREIGABE ABBRUCH BELIEBIGE TASTE ",
                        "W+/R", 1.0);
}

void NETZHINWEIS(const std::string& what) { ui().alert("Wartezeit f\x81r " + what + " abgebrochen ", {"OK"}); }

bool NETZFEHLER(const std::string& what) {
  return ui().alert(what + " befindet sich zur Zeit in Zugriff ", {"Abbrechen", "Nocheinmal"}) == 2;
}

bool RECLOCK(bool keep) {
  KASSE_OP("RECLOCK");
  dbf::Workspace& ws = dbf::workspace();
  // An article row is named by its code in the messages, read only when one is shown.
  auto named = [&](std::string text) {
    dbf::Table* t = ws.current();
    if (t && t->alias() == "LA1000") text += " \"" + trim(t->get("LA05").as_text()) + "\"";
    return text;
  };
  int failed = 0;
  double short_pause = kShortLockPause, short_paused = 0;
  for (;;) {
    dbf::Table* t = ws.current();
    if (!t) return true;
    if (keep ? t->add_record_lock() : t->lock_record()) return true;
    if (short_paused < kShortPausesInAll) {
      ui().pause(short_pause);
      short_paused += short_pause;
      short_pause = std::min(2 * short_pause, kLongestShortPause);
      continue;
    }
    if (WARTEZEIT() != 0) {
      NETZHINWEIS(named("Satzsperre"));
      return false;
    }
    if (++failed >= kLockTries) {
      if (!NETZFEHLER(named("Datensatz"))) return false;
      failed = 0;
    }
  }
}

}  // namespace shared
