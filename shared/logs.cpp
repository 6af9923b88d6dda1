#include "shared/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system/paths.h"
#include "platform/xbase/date.h"

namespace shared {

std::string log_file(std::string_view ext) { return sys::resolve(sys::side_file(ext)); }

void append_log_line(const std::string& file, std::string_view text, bool multi_line) {
  std::string line = xbase::date_to_dmy(xbase::Date::today()) + " " + xbase::time_now_text() + " ";
  line.append(text);
  bool ends_crlf = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  if (!multi_line || !ends_crlf) line += "\r\n";
  // O_APPEND writes the entry at the end in one piece, also when another process appends meanwhile.
  bool foreign = false;
  int fd = sys::open_own_file(file, O_WRONLY | O_APPEND | O_CREAT, 0644, &foreign);
  if (fd < 0) {
    // A link, FIFO or folder in a log's place is left as it is and named in the error log (unless it
    // stands in the error log's own place).
    const std::string err = log_file(".err");
    if (foreign && file != err) append_log_line(err, file + " ERROR");
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void LOGBUCH(std::string_view text) { append_log_line(log_file(".log"), text); }
void TSEBUCH(std::string_view text) { append_log_line(log_file(".tse"), text); }
void ERRBUCH(std::string_view text) { append_log_line(log_file(".err"), text); }
void DEBBUCH(std::string_view text) { append_log_line(log_file(".deb"), text, true); }

}  // namespace shared
